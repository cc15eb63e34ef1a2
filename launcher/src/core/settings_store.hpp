// Saving the settings record of the shared state to "launcher.json", off the window's thread.
#pragma once

#include <memory>

#include "core/launcher.hpp"
#include "mg/base/error.hpp"

namespace mg::launcher {

// Writes "launcher.json" from the record as it is now. Saves run one at a time and each copies
// the record when it starts, so after any mix of changes and saves the file ends with the latest
// record. Waits for the disk: run it on the blocking pool. A failure is returned and logged, once
// for as long as saves keep failing for the same reason.
Status store_settings(Launcher& launcher);

// Queues store_settings on the blocking pool and returns at once: the window's thread changes the
// record and leaves the disk to the pool.
void store_settings_soon(std::shared_ptr<Launcher> launcher);

}  // namespace mg::launcher

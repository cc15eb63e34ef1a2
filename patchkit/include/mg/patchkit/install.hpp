// The install run: brings an install folder to exactly the file set of one verified release.
//
// Every rebuilt file is assembled in a staging copy inside the install folder's state folder, with
// a journal of the chunks already written, so a run that is aborted, fails or dies part-way leaves
// the installed game untouched and the next run resumes where it stopped. Only after every rebuilt
// file has been verified are the installed files replaced (by renames) and the install state
// rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/patchkit/patcher.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

enum class Phase : std::uint8_t { checking, downloading, verifying, installing, done };

// "checking", "downloading", "verifying", "installing", "done".
std::string_view phase_name(Phase phase);

struct Progress {
  Phase phase = Phase::checking;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

// Called synchronously, one call at a time: from the run's task, and from its heartbeat, which
// repeats the last report whenever the run has gone half a second without one. Shared with the
// run's chunk fetches. It must return promptly and never wait for other work: a report that comes
// while a repeat is being made waits for that call to return.
using ProgressFn = std::shared_ptr<const std::function<void(Progress)>>;

// Runs the install on the caller's executor. Dropping the task at one of its waits (fetching,
// hashing, chunking, downloading, verifying) leaves staging copies and journals for the next run;
// once the last staging copy is verified the run no longer waits and always completes.
Task<Status> apply_release(const Patcher& patcher, const Release& release, ProgressFn progress,
                           bool repair);

// The name of a file's staging copy (its journal adds ".journal"): the BLAKE3 hash text of the
// path's joined form (path_safety.hpp), so two paths name one staging copy exactly when they name
// one file, whatever the names look like.
std::string staging_name(std::string_view path);

}  // namespace mg::patchkit

// The steps of the install run and what they share: the run's context, progress reports and
// abort points.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "apply/staging.hpp"
#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/manifest.hpp"

namespace mg::patchkit::apply {

namespace fs = std::filesystem;

// Ends the calling task when it has been aborted while it waited. Called after every wait of the
// run, so that an abort takes effect exactly at the run's waiting points.
Task<void> stop_if_aborted();

// Calls the progress callback.
inline void report(const ProgressFn& progress, Phase phase, std::uint64_t done,
                   std::uint64_t total) {
  if (progress && *progress) (*progress)(Progress{phase, done, total});
}

// Runs `count` tasks that `make` gives as one group: the first to fail stops the others, and the
// group ends when all have ended, with that first failure.
template <typename Make>
Task<void> all_of(std::size_t count, Make make) {
  if (count == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, make(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    ops.push_back(asio::co_spawn(ex, make(), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto ended =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto& [order, errors] = ended;
  for (std::size_t i : order)
    if (errors[i]) std::rethrow_exception(errors[i]);
}

struct RunContext {
  const Patcher& patcher;
  const Release& release;
  const Manifest& manifest;
  ProgressFn progress;
  fs::path state_dir;
  // The old state's stamps by the joined form of their paths (only paths safe to join).
  std::unordered_map<std::string, const Stamp*> old_files;
};

// Copies the chunks that the old versions of the rebuilt files still hold into the staging
// copies (the staging prepared), taking them out of the pending map.
Task<Status> reuse_local_chunks(const RunContext& run, Staging& staging, PendingMap& pending);

// The download of the chunks still pending, each staging copy checked as soon as it is complete.
// Takes the pending map over.
Task<Status> fill_staging(const RunContext& run, std::shared_ptr<Staging>& staging,
                          PendingMap& pending);

// Installation of the copies the download found right (clearing old files and folders of the
// game out of the way first), removal of dropped files and the new install state. Takes the
// staging back: it fails while a chunk writer still holds it. It checks for no abort: the run
// awaits it as a task that an abort does not reach, so once the last copy has been found right
// an abort no longer stops the run.
Task<Status> finish_install(const RunContext& run, std::shared_ptr<Staging>& staging);

// apply_release, on `disk`.
Task<Status> apply_release_with(const Patcher& patcher, const Release& release, ProgressFn progress,
                                bool repair, Disk disk);

// What a path holds, found without opening it, following symbolic links: nothing, a regular file,
// a folder, or something else (a FIFO, a socket, a device).
enum class Kind : std::uint8_t { missing, file, folder, other };
Kind kind_of(const fs::path& p);

}  // namespace mg::patchkit::apply

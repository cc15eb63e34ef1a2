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

// How often a step that makes no progress of its own repeats the last report.
constexpr std::chrono::milliseconds kRepeatEvery{500};

// Repeats `last` every kRepeatEvery until it is cancelled.
Task<void> repeat_report(ProgressFn progress, Progress last);

// Runs `work` and, beside it, repeats `last` until the work has ended: a step with nothing to
// report of its own (preparing thousands of staging copies, cutting large old files) must not
// leave the page without news for long. The two are one group: the repeats stop when the work
// ends, and the group ends only once both have.
template <typename T>
Task<T> repeating_last(ProgressFn progress, Progress last, Task<T> work) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<T> out;
  auto run_work = [](Task<T> w, std::optional<T>& o) -> Task<void> {
    o.emplace(co_await std::move(w));
  };
  // The repeats start first: the first is due a step's interval after the work starts, however
  // long the work then holds the strand before its first wait.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, repeat_report(std::move(progress), last), asio::deferred),
      asio::co_spawn(ex, run_work(std::move(work), out), asio::deferred));
  auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& [order, repeated, worked] = ended;
  // The work ends the group; an abort ends it too, as the exception the work ended with.
  if (worked) std::rethrow_exception(worked);
  co_await stop_if_aborted();
  co_return std::move(*out);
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

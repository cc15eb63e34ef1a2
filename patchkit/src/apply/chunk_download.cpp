#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "apply/install_run.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit::apply {

namespace {

Status write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status append_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<OpenTargets::Open*> OpenTargets::open(const Target& target, std::size_t position) {
  auto found = std::find_if(open_.begin(), open_.end(),
                            [&](const Open& o) { return o.position == position; });
  if (found != open_.end()) {
    std::rotate(found, found + 1, open_.end());
    return &open_.back();
  }
  Open o{position, Fd(::open(target.staging_path.c_str(), O_WRONLY | O_CLOEXEC)), Fd()};
  if (!o.file) return last_os_error();
  o.journal =
      Fd(::open(target.journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!o.journal) return last_os_error();
  if (open_.size() >= kCapacity) open_.erase(open_.begin());
  open_.push_back(std::move(o));
  return &open_.back();
}

Status OpenTargets::write(const Target& target, std::size_t position,
                          std::span<const std::uint8_t> data,
                          std::span<const std::uint64_t> offsets, std::string_view line) {
  std::lock_guard lock(lock_);
  Open* o = TRY(open(target, position));
  if (!data.empty()) {
    for (std::uint64_t offset : offsets)
      TRY(write_all_at(o->file.get(), data, offset));
  }
  return append_all(o->journal.get(), line);
}

void OpenTargets::close_all() {
  std::lock_guard lock(lock_);
  open_.clear();
}

Status apply_chunk(Staging& staging, std::string_view hash, std::span<const std::uint8_t> data,
                   const std::vector<ChunkPlacement>& placements) {
  const std::string line = fmt::format("{}\n", hash);
  std::vector<std::uint64_t> offsets;
  // Placements come grouped by target; each group is written whole before its journal line.
  for (auto group = placements.begin(); group != placements.end();) {
    auto end = std::find_if(group, placements.end(),
                            [&](const ChunkPlacement& p) { return p.target != group->target; });
    offsets.clear();
    for (auto p = group; p != end; ++p)
      offsets.push_back(p->offset);
    TRY(staging.open.write(staging.targets[group->target], group->target, data, offsets, line));
    group = end;
  }
  return {};
}

Status read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    if (n == 0) return Error("unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Copies the chunks that the old versions of the rebuilt files still hold.
Task<Status> reuse_local_chunks(const RunContext& run, Staging& staging, PendingMap& pending) {
  for (const Target& target : staging.targets) {
    const FileEntry& entry = run.manifest.files[target.index];
    fs::path old = *join_relative(run.patcher.install_dir, entry.path);
    // Only a regular file is cut: a folder or a FIFO in its place has nothing to give.
    if (kind_of(old) != Kind::file) continue;
    // Once every chunk has been found no old file needs cutting.
    if (pending.empty()) continue;

    auto job = [old, chunking = run.manifest.chunking] { return chunk_file(old, chunking); };
    auto spans = co_await run_blocking(std::move(job));
    co_await stop_if_aborted();
    CO_TRY(spans);

    Fd file(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) co_return last_os_error();
    std::vector<std::uint8_t> buf;
    for (const ChunkSpan& span : *spans) {
      auto it = pending.find(span.hash);
      if (it == pending.end()) continue;
      std::vector<ChunkPlacement> placements = std::move(it->second);
      pending.erase(it);
      buf.assign(span.length, 0);
      CO_TRY(read_exact_at(file.get(), buf, span.offset));
      CO_TRY(apply_chunk(staging, span.hash, buf, placements));
    }
  }
  co_return Status{};
}

// The download's shared state. Fetches hold it, so what they touch outlives a run that is
// dropped while they are still being cancelled. Everything but the counter stays on the run's
// strand.
struct Download {
  Patcher patcher;
  std::shared_ptr<Staging> staging;
  ChunkTable unique;
  PendingMap pending;
  std::atomic<std::uint64_t> done{0};
  std::uint64_t total = 0;
  ProgressFn progress;

  std::size_t active = 0;      // fetch loops still running
  bool stopped = false;        // set on the first error or when the run is dropped
  std::optional<Error> error;  // the first error
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::size_t loops = 0;
  std::optional<asio::steady_timer> wake;  // cancelled whenever a fetch loop ends

  void stop() {
    if (stopped) return;
    stopped = true;
    for (std::size_t i = 0; i < loops; ++i)
      signals[i].emit(asio::cancellation_type::all);
  }
};

Error exception_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Error::format("a chunk fetch failed: {}", ex.what());
  } catch (...) {
    return Error("a chunk fetch failed");
  }
}

struct ChunkJob {
  std::string hash;
  std::vector<ChunkPlacement> placements;
  std::uint64_t n = 0;
  std::uint64_t z = 0;
};

ChunkJob next_chunk_job(Download& d) {
  auto node = d.pending.extract(d.pending.begin());
  const Chunk& chunk = *d.unique.at(node.key());
  return ChunkJob{std::move(node.key()), std::move(node.mapped()), chunk.n, chunk.z};
}

Task<Status> fetch_chunk(Download& d, ChunkJob& job) {
  // The stored length bounds what the server may send.
  auto bytes =
      co_await fetch_object(d.patcher.source, chunk_path(job.hash), d.patcher.fetch, job.z);
  co_await stop_if_aborted();
  // Nothing is written once the download has been stopped.
  if (d.stopped) co_return Status{};
  CO_TRY(bytes);

  std::vector<std::uint8_t> data(job.n);
  std::size_t size = ZSTD_decompress(data.data(), data.size(), bytes->data(), bytes->size());
  if (ZSTD_isError(size))
    co_return Error(ZSTD_getErrorName(size)).context(fmt::format("chunk {} is damaged", job.hash));
  data.resize(size);
  if (hash_bytes(std::span<const std::uint8_t>(data)) != job.hash)
    co_return Error::format("chunk {} does not match its hash", job.hash);

  CO_TRY(apply_chunk(*d.staging, job.hash, data, job.placements));
  std::uint64_t now = d.done.fetch_add(job.z) + job.z;
  report(d.progress, Phase::downloading, now, d.total);
  co_return Status{};
}

// One of the parallel fetch loops: takes the next pending chunk whenever it is free.
Task<void> fetch_loop(std::shared_ptr<Download> d) {
  while (!d->stopped && !d->pending.empty()) {
    ChunkJob job = next_chunk_job(*d);
    auto done = co_await fetch_chunk(*d, job);
    if (!done.ok() && !d->stopped) {
      d->error = std::move(done).error();
      d->stop();
    }
  }
}

Task<Status> download_chunks(const std::shared_ptr<Download>& d, std::size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  d->loops = std::min(limit, d->pending.size());
  d->active = d->loops;
  d->signals = std::make_unique<asio::cancellation_signal[]>(d->loops);
  d->wake.emplace(ex, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < d->loops; ++i) {
    asio::co_spawn(ex, fetch_loop(d),
                   asio::bind_cancellation_slot(d->signals[i].slot(), [d](std::exception_ptr e) {
                     // Anything a fetch throws (an allocation that fails, say) ends the download
                     // with that error, unless the download was stopped already: a stop cancels
                     // the fetches, which then end with operation_aborted.
                     if (e && !d->stopped) {
                       d->error = exception_error(e);
                       d->stop();
                     }
                     --d->active;
                     d->wake->cancel();
                   }));
  }
  // Dropping the run stops the fetches where they wait.
  struct StopOnExit {
    Download& d;
    ~StopOnExit() { d.stop(); }
  } stop_on_exit{*d};

  while (d->active > 0 && !d->error) {
    d->wake->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await d->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await stop_if_aborted();
  }
  if (d->error) co_return std::move(*d->error);
  co_return Status{};
}

}  // namespace

Task<Status> fill_staging(const RunContext& run, std::shared_ptr<Staging>& staging,
                          PendingMap& pending) {
  auto reused = co_await reuse_local_chunks(run, *staging, pending);
  CO_TRY(reused);

  auto d = std::make_shared<Download>();
  d->patcher = run.patcher;
  d->staging = staging;
  d->unique = unique_chunks(run.manifest);
  for (const auto& [hash, places] : pending)
    d->total += d->unique.at(hash)->z;
  d->pending = std::move(pending);
  d->progress = run.progress;
  report(d->progress, Phase::downloading, 0, d->total);

  std::size_t limit = std::max(run.patcher.parallel, 1u);
  auto downloaded = co_await download_chunks(d, limit);
  d->staging.reset();
  co_return downloaded;
}

}  // namespace mg::patchkit::apply

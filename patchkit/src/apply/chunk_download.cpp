#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <shared_mutex>
#include <thread>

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
// dropped while they are still being cancelled.
//
// The fetch loops, the decodes' ends and the verifiers run on the run's strand and own everything
// here not marked otherwise. Decoding, hashing and writing a chunk, and checking a finished copy,
// run on the blocking-work pool: every core decodes. A fetch hands its bytes over and its loop
// fetches the next chunk while they are decoded; at most `decode_limit` chunks are decoded at
// once, so memory holds a fixed number of chunks. A pool job touches the staging only while it
// holds `gate` shared and the download has not stopped; stopping takes `gate` exclusively, so once
// stop() returns nothing more is written, and a chunk is either written at all its places in a
// file and journaled there, or not journaled.
struct Download {
  Patcher patcher;
  std::shared_ptr<Staging> staging;
  ChunkTable unique;
  PendingMap pending;
  // The pending hashes in target order and file order: files finish one after another, so each
  // can be checked while later ones still download.
  std::vector<const std::string*> order;
  std::size_t next = 0;
  std::atomic<std::uint64_t> done{0};
  std::uint64_t total = 0;
  ProgressFn progress;
  asio::any_io_executor strand;

  // Per target: the distinct pending chunks not yet written into it (changed by pool jobs).
  std::unique_ptr<std::atomic<std::size_t>[]> missing;
  // Per target: its path in the release and its hash text (copies: a job on the pool may
  // outlive the run and its manifest).
  std::vector<std::pair<std::string, std::string>> expected;
  std::deque<std::size_t> finished;  // complete copies waiting to be checked
  std::size_t verifiers = 0;

  std::shared_mutex gate;
  std::atomic<bool> stopped{false};  // set under `gate`, on the first error or when dropped
  std::optional<Error> error;        // the first error, under `gate`

  std::size_t decoding = 0;  // chunks handed over and not yet written
  std::size_t decode_limit = 1;
  std::optional<asio::steady_timer> slot;  // cancelled whenever a decode ends

  std::size_t active = 0;  // fetch loops, decodes and verifiers still running
  bool cancelled = false;  // the fetch loops have been told to stop waiting
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::size_t loops = 0;
  std::optional<asio::steady_timer> wake;  // cancelled whenever a loop ends

  // Stops the download, keeping the first error. Waits for the writes in progress.
  void stop(std::optional<Error> e = std::nullopt) {
    std::unique_lock lock(gate);
    if (stopped) return;
    error = std::move(e);
    stopped = true;
  }
  // On the strand: drops the fetches where they wait.
  void cancel_fetches() {
    if (cancelled) return;
    cancelled = true;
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
  auto node = d.pending.extract(d.pending.find(*d.order[d.next++]));
  const Chunk& chunk = *d.unique.at(node.key());
  return ChunkJob{std::move(node.key()), std::move(node.mapped()), chunk.n, chunk.z};
}

// What a pool thread keeps between chunks: its decoder and its output buffer.
struct Decoder {
  static constexpr std::size_t kKeep = std::size_t{1} << 20;  // larger buffers are let go
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
  std::vector<std::uint8_t> out;
};

// Decodes, checks and writes one fetched chunk (on the pool). Whether it was written; a failure
// stops the download with its error.
struct Written {
  bool ok = false;
  std::vector<std::size_t> finished;  // targets this chunk completed
};

Written decode_and_write_chunk(Download& d, const ChunkJob& job, const std::string& bytes) {
  thread_local Decoder decoder;
  if (!decoder.ctx) {
    d.stop(Error("cannot create a zstd decoder"));
    return {};
  }
  std::vector<std::uint8_t>& data = decoder.out;
  data.resize(job.n);
  std::size_t size =
      ZSTD_decompressDCtx(decoder.ctx.get(), data.data(), data.size(), bytes.data(), bytes.size());
  Written w;
  std::optional<Error> failed;
  if (ZSTD_isError(size)) {
    failed = Error(ZSTD_getErrorName(size)).context(fmt::format("chunk {} is damaged", job.hash));
  } else if (std::span<const std::uint8_t> plain(data.data(), size);
             hash_bytes(plain) != job.hash) {
    failed = Error::format("chunk {} does not match its hash", job.hash);
  } else {
    std::shared_lock lock(d.gate);
    if (d.stopped) return {};
    if (auto applied = apply_chunk(*d.staging, job.hash, plain, job.placements); !applied) {
      failed = std::move(applied).error();
    } else {
      w.ok = true;
      for (auto p = job.placements.begin(); p != job.placements.end(); ++p) {
        if (std::next(p) != job.placements.end() && std::next(p)->target == p->target) continue;
        if (d.missing[p->target].fetch_sub(1) == 1) w.finished.push_back(p->target);
      }
    }
  }
  if (data.capacity() > Decoder::kKeep) data = {};
  if (failed) d.stop(std::move(failed));
  return w;
}

// A pool job must not throw: what it throws (an allocation that fails, say) stops the download.
template <typename R, typename F>
R catching(Download& d, F f, R stopped) {
  try {
    return f();
  } catch (...) {
    d.stop(exception_error(std::current_exception()));
    return stopped;
  }
}

Written decode_and_write(Download& d, const ChunkJob& job, const std::string& bytes) {
  return catching(
      d, [&] { return decode_and_write_chunk(d, job, bytes); }, Written{});
}

// Checks one complete copy (on the pool); a copy that came out wrong stops the download.
void verify_finished(Download& d, std::size_t position, const Target& target,
                     const std::string& path, const std::string& hash) {
  auto right = catching(
      d, [&]() -> Result<bool> { return check_copy(target, hash); }, Result<bool>(false));
  std::optional<Error> failed;
  {
    std::shared_lock lock(d.gate);
    if (d.stopped) return;
    if (!right) {
      failed = std::move(right).error();
    } else if (!*right) {
      failed = discard_wrong_copy(target, path);
    } else {
      d.staging->verified[position] = 1;
    }
  }
  if (failed) d.stop(std::move(failed));
}

// Checks the copies that have been completed, one at a time per verifier.
Task<void> verify_loop(std::shared_ptr<Download> d) {
  while (!d->stopped && !d->finished.empty()) {
    std::size_t position = d->finished.front();
    d->finished.pop_front();
    auto job = [d, position, target = d->staging->targets[position],
                expected = d->expected[position]] {
      verify_finished(*d, position, target, expected.first, expected.second);
    };
    co_await run_blocking(std::move(job));
  }
}

void on_loop_end(const std::shared_ptr<Download>& d, std::exception_ptr e) {
  // Anything a loop throws (an allocation that fails, say) ends the download with that error,
  // unless it was stopped already: a stop cancels the fetches, which then end with
  // operation_aborted.
  if (e && !d->stopped) d->stop(exception_error(e));
  --d->active;
  d->wake->cancel();
}

// Starts verifiers for the complete copies, at most two at a time: each hash of a large file
// runs over all cores already.
void start_verifiers(const std::shared_ptr<Download>& d) {
  constexpr std::size_t kVerifiers = 2;
  while (d->verifiers < kVerifiers && d->verifiers < d->finished.size() && !d->stopped) {
    ++d->verifiers;
    ++d->active;
    asio::co_spawn(d->strand, verify_loop(d), [d](std::exception_ptr e) {
      --d->verifiers;
      on_loop_end(d, std::move(e));
    });
  }
}

// Decodes and writes one fetched chunk on the pool, then counts it.
Task<void> decode_chunk(std::shared_ptr<Download> d, ChunkJob job, std::string bytes) {
  auto work = [d, &job, &bytes] { return decode_and_write(*d, job, bytes); };
  Written w = co_await run_blocking(std::move(work));
  // A stopped download has ended its run: nothing more is reported.
  if (!w.ok || d->stopped) co_return;
  // Reports come from the strand, each with the value after its own add: they only grow.
  std::uint64_t now = d->done.fetch_add(job.z) + job.z;
  report(d->progress, Phase::downloading, now, d->total);
  if (!w.finished.empty()) {
    d->finished.insert(d->finished.end(), w.finished.begin(), w.finished.end());
    start_verifiers(d);
  }
}

Task<void> fetch_chunk(const std::shared_ptr<Download>& d, ChunkJob& job) {
  // The stored length bounds what the server may send.
  auto bytes =
      co_await fetch_object(d->patcher.source, chunk_path(job.hash), d->patcher.fetch, job.z);
  co_await stop_if_aborted();
  // Nothing is written once the download has been stopped.
  if (d->stopped) co_return;
  if (!bytes) {
    d->stop(std::move(bytes).error());
    co_return;
  }
  while (d->decoding >= d->decode_limit && !d->stopped) {
    boost::system::error_code ec;
    co_await d->slot->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await stop_if_aborted();
  }
  if (d->stopped) co_return;
  ++d->decoding;
  ++d->active;
  asio::co_spawn(d->strand, decode_chunk(d, std::move(job), std::move(*bytes)),
                 [d](std::exception_ptr e) {
                   --d->decoding;
                   d->slot->cancel();
                   on_loop_end(d, std::move(e));
                 });
}

// One of the parallel fetch loops: takes the next pending chunk whenever it is free.
Task<void> fetch_loop(std::shared_ptr<Download> d) {
  while (!d->stopped && d->next < d->order.size()) {
    ChunkJob job = next_chunk_job(*d);
    co_await fetch_chunk(d, job);
  }
}

Task<Status> download_chunks(const std::shared_ptr<Download>& d, std::size_t limit) {
  d->strand = co_await asio::this_coro::executor;
  d->loops = std::min(limit, d->order.size());
  d->signals = std::make_unique<asio::cancellation_signal[]>(d->loops);
  d->wake.emplace(d->strand, asio::steady_timer::time_point::max());
  // Waiters never move its expiry, so that a cancel wakes every one of them.
  d->slot.emplace(d->strand, asio::steady_timer::time_point::max());
  d->decode_limit = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  // Dropping the run stops the fetches where they wait; pool jobs write nothing after that.
  struct StopOnExit {
    Download& d;
    ~StopOnExit() {
      d.stop();
      d.cancel_fetches();
    }
  } stop_on_exit{*d};

  start_verifiers(d);
  for (std::size_t i = 0; i < d->loops; ++i) {
    ++d->active;
    asio::co_spawn(d->strand, fetch_loop(d),
                   asio::bind_cancellation_slot(d->signals[i].slot(), [d](std::exception_ptr e) {
                     on_loop_end(d, std::move(e));
                   }));
  }

  while (d->active > 0 && !d->stopped) {
    d->wake->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await d->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await stop_if_aborted();
  }
  if (d->stopped) {
    d->cancel_fetches();
    std::shared_lock lock(d->gate);
    if (d->error) co_return *d->error;
    co_return Error("the download was stopped");
  }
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

  const std::size_t count = staging->targets.size();
  staging->verified.assign(count, 0);
  d->missing = std::make_unique<std::atomic<std::size_t>[]>(count);
  d->expected.reserve(count);
  d->order.reserve(d->pending.size());
  for (const auto& [hash, places] : d->pending) {
    for (auto p = places.begin(); p != places.end(); ++p)
      if (std::next(p) == places.end() || std::next(p)->target != p->target)
        ++d->missing[p->target];
  }
  // Each chunk is queued where it first occurs: placements come in target and file order.
  for (std::size_t t = 0; t < count; ++t) {
    const FileEntry& entry = run.manifest.files[staging->targets[t].index];
    d->expected.emplace_back(entry.path, entry.hash);
    std::uint64_t offset = 0;
    for (const Chunk& c : entry.chunks) {
      auto it = d->pending.find(c.h);
      if (it != d->pending.end() && it->second.front().target == t &&
          it->second.front().offset == offset)
        d->order.push_back(&it->first);
      offset += c.n;
    }
    if (d->missing[t] == 0) d->finished.push_back(t);
  }
  d->progress = run.progress;
  report(d->progress, Phase::downloading, 0, d->total);

  std::size_t limit = std::max(run.patcher.parallel, 1u);
  auto downloaded = co_await download_chunks(d, limit);
  d->staging.reset();
  co_return downloaded;
}

}  // namespace mg::patchkit::apply

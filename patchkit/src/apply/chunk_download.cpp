// Local reuse and the download. The download is three stages joined by channels and awaited as
// one group:
//
//   fetchers --(fetched chunks)--> decoders --(complete copies)--> verifiers
//
// `parallel` fetchers each fetch one chunk at a time; decoders decode, check and write a chunk on
// the blocking-work pool; verifiers hash each staging copy as soon as its last chunk is written.
// Every stage runs on the run's strand, so the done counter, the per-copy counts of missing chunks
// and the progress reports have one owner. The first stage to fail closes the write gate and
// stops the group; the group ends only once every stage (and so every pool job) has ended.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cerrno>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "apply/descriptor.hpp"
#include "apply/file_errors.hpp"
#include "apply/install_run.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit::apply {

namespace {

// Writes pass through the gate until it closes. Closing waits for the writes in progress, so once
// close() has returned nothing more is written, and a chunk is either written at all its places
// in a file and journaled there, or not journaled.
class WriteGate {
 public:
  // Runs `write` unless the gate is closed; nothing when it was.
  template <typename F>
  std::optional<std::invoke_result_t<F&>> pass(F write) {
    std::shared_lock lock(m_);
    if (closed_) return std::nullopt;
    return write();
  }
  void close() {
    std::unique_lock lock(m_);
    closed_ = true;
  }

 private:
  std::shared_mutex m_;
  bool closed_ = false;
};

struct ChunkJob {
  std::string hash;
  std::vector<ChunkPlacement> placements;
  std::uint64_t n = 0;
  std::uint64_t z = 0;
};

// A fetched chunk on its way to a decoder; an empty one tells a decoder that no more come.
struct Fetched {
  ChunkJob job;
  std::string bytes;
};
using FetchedChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Fetched>)>;
// The position of a staging copy whose last chunk has been written; an empty one tells a
// verifier that no more come.
using CopyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::optional<std::size_t>)>;

// A stage that failed throws this once it has recorded its error: the group then stops the rest.
struct StageFailed {};

// What the stages share. Everything not marked otherwise is used only on the run's strand. Pool
// jobs hold it too, so what they touch outlives a run that is dropped while they still run.
struct Pipeline {
  Pipeline(asio::any_io_executor ex, std::size_t decoders, std::size_t verifiers,
           std::size_t copies)
      : decoders(decoders),
        verifiers(verifiers),
        fetched(ex, decoders),
        // Room for every copy and every end marker: a decoder never waits for the verifiers.
        complete(ex, copies + verifiers) {}

  const std::size_t decoders;
  const std::size_t verifiers;
  Patcher patcher;
  std::shared_ptr<Staging> staging;  // its files are written by pool jobs, through `gate`
  fs::path staging_dir;
  ChunkTable unique;
  PendingMap pending;
  // The pending hashes in target order and file order: files complete one after another, so each
  // can be checked while later ones still download.
  std::vector<const std::string*> order;
  std::size_t next = 0;
  ProgressFn progress;

  // Per target: the distinct chunks not yet written into it; its path, hash and size in the
  // release (copies: a pool job may outlive the run and its manifest).
  std::vector<std::size_t> missing;
  struct Expected {
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
  };
  std::vector<Expected> expected;

  std::uint64_t done = 0;  // the done counter: grows by each written chunk's stored length
  std::uint64_t right_since_flush = 0;  // bytes of copies found right since one was flushed
  std::uint64_t total = 0;

  // Verifying is reported once the download has ended: first the copies found right while it
  // went on, then each as it is found right. The last is reported once the copies are on disk.
  bool downloaded = false;
  std::vector<std::size_t> found_early;
  std::size_t reported = 0;
  std::uint64_t reported_bytes = 0;
  std::uint64_t verify_total = 0;
  // Every copy has been found right and flushed: the download's work is done, and an abort that
  // comes after it no longer stops the run.
  bool all_done = false;

  WriteGate gate;  // shared with pool jobs
  std::optional<Error> error;

  FetchedChannel fetched;  // fetchers to decoders; holds at most `decoders` chunks
  CopyChannel complete;    // decoders to verifiers

  [[noreturn]] void fail(Error e) {
    gate.close();
    if (!error) error = std::move(e);
    throw StageFailed{};
  }

  void found_right(std::size_t position) {
    if (!downloaded) {
      found_early.push_back(position);
      return;
    }
    reported_bytes += expected[position].size;
    if (++reported < expected.size())
      report(progress, Phase::verifying, reported_bytes, verify_total);
  }

  void end_download() {
    downloaded = true;
    report(progress, Phase::verifying, 0, verify_total);
    for (std::size_t position : std::exchange(found_early, {}))
      found_right(position);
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

ChunkJob next_chunk_job(Pipeline& p) {
  auto node = p.pending.extract(p.pending.find(*p.order[p.next++]));
  const Chunk& chunk = *p.unique.at(node.key());
  return ChunkJob{std::move(node.key()), std::move(node.mapped()), chunk.n, chunk.z};
}

// One fetcher: fetches the next pending chunk whenever it has handed the last one over.
Task<void> fetcher(std::shared_ptr<Pipeline> p) {
  while (p->next < p->order.size()) {
    ChunkJob job = next_chunk_job(*p);
    // The stored length bounds what the server may send.
    auto bytes =
        co_await fetch_object(p->patcher.source, chunk_path(job.hash), p->patcher.fetch, job.z);
    co_await stop_if_aborted();
    if (!bytes) p->fail(std::move(bytes).error());
    std::optional<Fetched> item(Fetched{std::move(job), std::move(*bytes)});
    co_await p->fetched.async_send(boost::system::error_code{}, std::move(item),
                                   asio::use_awaitable);
  }
}

Task<void> fetch_stage(std::shared_ptr<Pipeline> p, std::size_t limit) {
  // At most `limit` fetches at once: one per fetcher.
  co_await all_of(std::min(limit, p->order.size()), [&] { return fetcher(p); });
  for (std::size_t i = 0; i < p->decoders; ++i) {
    std::optional<Fetched> end;
    co_await p->fetched.async_send(boost::system::error_code{}, std::move(end),
                                   asio::use_awaitable);
  }
}

// What a pool thread keeps between chunks: its decoder and its output buffer.
struct Decoder {
  static constexpr std::size_t kKeep = std::size_t{1} << 20;  // larger buffers are let go
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
  std::vector<std::uint8_t> out;
};

// On the pool: decodes and checks one fetched chunk and writes it at all its places. Whether it
// was written (not once the gate has closed), or why it could not be.
Result<bool> decode_and_write(Pipeline& p, const ChunkJob& job, const std::string& bytes) {
  thread_local Decoder decoder;
  if (!decoder.ctx) return Error("cannot create a zstd decoder");
  std::vector<std::uint8_t>& data = decoder.out;
  data.resize(job.n);
  std::size_t size =
      ZSTD_decompressDCtx(decoder.ctx.get(), data.data(), data.size(), bytes.data(), bytes.size());
  auto release_buffer = [&] {
    if (data.capacity() > Decoder::kKeep) data = {};
  };
  if (ZSTD_isError(size)) {
    release_buffer();
    return Error(ZSTD_getErrorName(size)).context(fmt::format("chunk {} is damaged", job.hash));
  }
  std::span<const std::uint8_t> plain(data.data(), size);
  if (hash_bytes(plain) != job.hash) {
    release_buffer();
    return Error::format("chunk {} does not match its hash", job.hash);
  }
  auto written =
      p.gate.pass([&] { return apply_chunk(*p.staging, job.hash, plain, job.placements); });
  release_buffer();
  if (!written) return false;
  TRY(std::move(*written));
  return true;
}

// One decoder: decodes and writes the fetched chunks it receives, then counts and reports each and
// hands on the copies it completed.
Task<void> decoder(std::shared_ptr<Pipeline> p) {
  for (;;) {
    std::optional<Fetched> item = co_await p->fetched.async_receive(asio::use_awaitable);
    if (!item) co_return;
    // A pool job must not throw: what it throws (an allocation that fails, say) is its error.
    auto work = [&p, &item]() -> Result<bool> {
      try {
        return decode_and_write(*p, item->job, item->bytes);
      } catch (...) {
        return exception_error(std::current_exception());
      }
    };
    Result<bool> written = co_await run_blocking(std::move(work));
    co_await stop_if_aborted();
    if (!written) p->fail(std::move(written).error());
    // The gate closes only on a failure, which also stops this stage at its next wait.
    if (!*written) co_return;

    // Reports come from the strand, each with the value after its own add: they only grow.
    p->done += item->job.z;
    report(p->progress, Phase::downloading, p->done, p->total);
    const auto& places = item->job.placements;
    for (auto at = places.begin(); at != places.end(); ++at) {
      if (std::next(at) != places.end() && std::next(at)->target == at->target) continue;
      if (--p->missing[at->target] == 0)
        p->complete.try_send(boost::system::error_code{}, at->target);
    }
  }
}

Task<void> decode_stage(std::shared_ptr<Pipeline> p) {
  co_await all_of(p->decoders, [&] { return decoder(p); });
  // Every chunk is written: the download has ended, and verifying is reported from here on.
  p->end_download();
  for (std::size_t i = 0; i < p->verifiers; ++i)
    p->complete.try_send(boost::system::error_code{}, std::nullopt);
}

// While chunks still come, a copy below this size is hashed on its pool job's own thread: the
// decoders keep every core busy, and handing a small file's windows round the hashing workers
// costs more than it gives. A larger one is still spread, so that it is not left for the end.
constexpr std::uint64_t kSpreadHashMin = std::uint64_t{64} << 20;

// One verifier: hashes the complete copies it receives.
Task<void> verifier(std::shared_ptr<Pipeline> p) {
  for (;;) {
    std::optional<std::size_t> position = co_await p->complete.async_receive(asio::use_awaitable);
    if (!position) co_return;
    const Pipeline::Expected& expected = p->expected[*position];
    const bool spread = p->downloaded || expected.size >= kSpreadHashMin;
    // Counted before the check: a copy found wrong ends the run anyway.
    std::optional<CopyFlushFn> flush;
    p->right_since_flush += expected.size;
    if (p->right_since_flush >= p->staging->disk.flush_every) {
      p->right_since_flush = 0;
      flush = p->staging->disk.flush;
    }
    // The job holds copies, not the staging: the run takes that back once the download has ended,
    // and a finished job may be destroyed only later.
    auto work = [target = p->staging->targets[*position], expected, flush = std::move(flush),
                 threads = spread ? HashThreads::workers
                                  : HashThreads::caller]() -> Result<std::optional<CopyCheck>> {
      auto checked = TRY(check_copy(target, expected.hash, threads));
      if (checked && flush) TRY(flush_copy(*flush, target));
      return checked;
    };
    auto checked = co_await run_blocking(std::move(work));
    co_await stop_if_aborted();
    if (!checked) p->fail(std::move(checked).error());
    const Target& target = p->staging->targets[*position];
    if (!*checked) p->fail(discard_wrong_copy(target, p->expected[*position].path));
    p->staging->checked[*position] = **checked;
    p->found_right(*position);
  }
}

// Flushes the staging folder's file system once at the end, instead of each copy on its own: what
// the new state will vouch for is on disk before it is written. The copies flushed along the way
// leave it little to do.
Status flush_staging(const Fd& folder, const fs::path& dir) {
  if (::syncfs(folder.get()) != 0) {
    return advised(last_os_error())
        .context(fmt::format("cannot write the new files in {} to the disk", shown(dir)));
  }
  return {};
}

Task<void> verify_stage(std::shared_ptr<Pipeline> p) {
  co_await all_of(p->verifiers, [&] { return verifier(p); });
  // Nothing rebuilt: nothing to flush, and the first report of verifying was its last.
  if (!p->expected.empty()) {
    auto job = [folder = p->staging->folder, dir = p->staging_dir] {
      return flush_staging(*folder, dir);
    };
    auto flushed = co_await run_blocking(std::move(job));
    co_await stop_if_aborted();
    if (!flushed) p->fail(std::move(flushed).error());
  }
  p->all_done = true;
  if (!p->expected.empty()) report(p->progress, Phase::verifying, p->verify_total, p->verify_total);
}

Task<Status> run_pipeline(std::shared_ptr<Pipeline> p, std::size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, fetch_stage(p, limit), asio::deferred),
      asio::co_spawn(ex, decode_stage(p), asio::deferred),
      asio::co_spawn(ex, verify_stage(p), asio::deferred));
  auto ended =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // Every stage has ended, and with them every pool job: nothing is written from here on.
  p->gate.close();
  auto& [order, fetching, decoding, verifying] = ended;
  const std::array<std::exception_ptr, 3> errors{fetching, decoding, verifying};
  if (p->error) co_return *p->error;
  if (p->all_done) co_return Status{};
  for (std::size_t i : order) {
    if (!errors[i]) continue;
    // A stage stopped by an abort ends the run there; anything else thrown is the run's error.
    co_await stop_if_aborted();
    co_return exception_error(errors[i]);
  }
  co_return Status{};
}

}  // namespace

// Each old file is cut and its chunks copied in one pool job, which also passes over the targets
// before it that have no old file: the run's strand stays free, and the run can stop after each
// file it cut.
Task<Status> reuse_local_chunks(const RunContext& run, Staging& staging, PendingMap& pending) {
  std::size_t next = 0;
  // Once every chunk has been found no old file needs cutting.
  while (next < staging.targets.size() && !pending.empty()) {
    // The job has the staging, the pending map and `next` to itself: the run only waits for it.
    auto job = [&run, &staging, &pending, &next]() -> Status {
      for (; next < staging.targets.size(); ++next) {
        const FileEntry& entry = run.manifest.files[staging.targets[next].index];
        fs::path old = *join_relative(run.patcher.install_dir, entry.path);
        // Only a regular file is cut: a folder or a FIFO in its place has nothing to give.
        if (kind_of(old) != Kind::file) continue;
        ++next;
        auto spans = TRY(chunk_file(old, run.manifest.chunking));
        Fd file(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return last_os_error().context(fmt::format("cannot read {}", shown(old)));
        std::vector<std::uint8_t> buf;
        for (const ChunkSpan& span : spans) {
          auto it = pending.find(span.hash);
          if (it == pending.end()) continue;
          std::vector<ChunkPlacement> placements = std::move(it->second);
          pending.erase(it);
          buf.assign(span.length, 0);
          TRY(read_exact_at(file.get(), buf, span.offset).with_context([&] {
            return fmt::format("cannot read {}", shown(old));
          }));
          TRY(apply_chunk(staging, span.hash, buf, placements));
        }
        break;
      }
      return {};
    };
    auto reused = co_await run_blocking(std::move(job));
    co_await stop_if_aborted();
    CO_TRY(reused);
  }
  co_return Status{};
}

Task<Status> fill_staging(const RunContext& run, std::shared_ptr<Staging>& staging,
                          PendingMap& pending) {
  const std::size_t count = staging->targets.size();
  // Decoding and hashing use every core; a hash of a large file runs over all cores already, so
  // two verifiers keep them busy.
  const std::size_t decoders = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  auto p = std::make_shared<Pipeline>(co_await asio::this_coro::executor, decoders, 2, count);
  p->patcher = run.patcher;
  p->staging = staging;
  p->staging_dir = run.state_dir / "staging";
  p->unique = unique_chunks(run.manifest);
  for (const auto& [hash, places] : pending)
    p->total += p->unique.at(hash)->z;
  p->pending = std::move(pending);
  p->progress = run.progress;

  p->missing.assign(count, 0);
  p->expected.reserve(count);
  p->order.reserve(p->pending.size());
  for (const auto& [hash, places] : p->pending) {
    for (auto at = places.begin(); at != places.end(); ++at)
      if (std::next(at) == places.end() || std::next(at)->target != at->target)
        ++p->missing[at->target];
  }
  // Each chunk is queued where it first occurs: placements come in target and file order.
  for (std::size_t t = 0; t < count; ++t) {
    const FileEntry& entry = run.manifest.files[staging->targets[t].index];
    p->expected.push_back(Pipeline::Expected{entry.path, entry.hash, entry.size});
    p->verify_total += entry.size;
    std::uint64_t offset = 0;
    for (const Chunk& c : entry.chunks) {
      auto it = p->pending.find(c.h);
      if (it != p->pending.end() && it->second.front().target == t &&
          it->second.front().offset == offset)
        p->order.push_back(&it->first);
      offset += c.n;
    }
    // Complete already: checked while the download goes on.
    if (p->missing[t] == 0) p->complete.try_send(boost::system::error_code{}, t);
  }
  report(p->progress, Phase::downloading, 0, p->total);

  std::size_t limit = std::max(run.patcher.parallel, 1u);
  auto downloaded = co_await run_pipeline(p, limit);
  p->staging.reset();
  co_return downloaded;
}

}  // namespace mg::patchkit::apply

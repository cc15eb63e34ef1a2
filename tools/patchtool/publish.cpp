#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_hash_map.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "mg/base/file.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/fastcdc.hpp"
#include "mg/patchkit/manifest.hpp"
#include "mg/patchkit/mapped_file.hpp"
#include "mg/patchkit/path_safety.hpp"
#include "patchtool.hpp"

namespace mg::patchtool {
namespace {

namespace fs = std::filesystem;
using patchkit::Chunk;
using patchkit::FileEntry;

// The first error of work spread over many threads; later ones are dropped.
class FirstError {
 public:
  void set(Error e) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(e);
    failed_.store(true, std::memory_order_relaxed);
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  std::optional<Error> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
};

// Writes a sibling temporary and renames it over `path`, so that a reader of the output folder
// never sees half an object.
Status write_replacing(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  ReplaceStep failed_at{};
  Status written = replace_file(path, data, {.temporary = tmp}, &failed_at);
  if (written.ok()) return {};
  Error cause = std::move(written).error();
  if (failed_at == ReplaceStep::create)
    cause = Error::format("cannot create {}: {}", tmp.string(), cause.full());
  return std::move(cause).context(fmt::format("cannot write {}", path.string()));
}

struct Source {
  std::string path;  // relative, "/" separators
  fs::path file;
};

// Every regular file under `root` (following links), skipping the output folder when it lies
// inside, in byte order of the relative paths.
Result<std::vector<Source>> list_files(const fs::path& root, const fs::path& out) {
  std::error_code ec;
  fs::path out_abs = fs::weakly_canonical(out, ec);
  std::vector<Source> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return Error::format("cannot read {}: {}", root.string(), ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error::format("cannot read {}: {}", root.string(), ec.message());
    if (it->is_directory() && fs::weakly_canonical(it->path(), ec) == out_abs) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    // The launcher takes "\" as a separator too; such a name would land elsewhere.
    if (rel.find('\\') != std::string::npos) {
      return Error::format("cannot publish {}: its name holds a backslash", it->path().string());
    }
    files.push_back({std::move(rel), it->path()});
  }
  std::sort(files.begin(), files.end(),
            [](const Source& a, const Source& b) { return a.path < b.path; });
  return files;
}

// The chunk objects of the output folder: each distinct chunk is compressed and written once; an
// object that exists already is kept as it is (its name is its content's hash).
class ChunkStore {
 public:
  ChunkStore(fs::path out, int level) : out_(std::move(out)), level_(level) {}

  // The stored length of the chunk `h` with the plain bytes `plain`.
  Result<std::uint64_t> put(const std::string& h, std::span<const std::uint8_t> plain) {
    // Other threads with the same chunk wait on this entry until its object is stored.
    Sizes::accessor entry;
    if (!sizes_.insert(entry, h)) return entry->second;
    Result<std::uint64_t> z = store(h, plain);
    if (!z) {
      sizes_.erase(entry);
      return z;
    }
    entry->second = *z;
    return z;
  }

  std::uint64_t written() const { return written_.load(); }

 private:
  using Sizes = tbb::concurrent_hash_map<std::string, std::uint64_t>;

  struct Compressor {
    Compressor() : ctx(ZSTD_createCCtx()) {}
    ~Compressor() { ZSTD_freeCCtx(ctx); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ZSTD_CCtx* ctx;
    std::vector<std::uint8_t> buffer;
  };

  Result<std::uint64_t> store(const std::string& h, std::span<const std::uint8_t> plain) {
    fs::path dir = out_ / "chunks" / h.substr(0, 2);
    fs::path object = dir / (h + ".zst");
    struct stat st;
    if (::stat(object.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::format("cannot create {}: {}", dir.string(), ec.message());

    Compressor& c = compressors_.local();
    c.buffer.resize(ZSTD_compressBound(plain.size()));
    std::size_t z = ZSTD_compressCCtx(c.ctx, c.buffer.data(), c.buffer.size(), plain.data(),
                                      plain.size(), level_);
    if (ZSTD_isError(z))
      return Error::format("cannot compress chunk {}: {}", h, ZSTD_getErrorName(z));
    TRY(write_replacing(object,
                        std::string_view(reinterpret_cast<const char*>(c.buffer.data()), z)));
    written_.fetch_add(1);
    return static_cast<std::uint64_t>(z);
  }

  fs::path out_;
  int level_;
  Sizes sizes_;
  tbb::enumerable_thread_specific<Compressor> compressors_;
  std::atomic<std::uint64_t> written_{0};
};

// Cuts one file, hashes it whole and stores its chunks.
Result<FileEntry> publish_file(const Source& source, const patchkit::FastCdc& cutter,
                               ChunkStore& store) {
  FileEntry entry{source.path};
  std::optional<patchkit::MappedFile> mapped = TRY(patchkit::open_mapped(source.file));
  if (!mapped) {
    entry.hash = patchkit::hash_bytes(std::string_view());
    return entry;
  }
  std::span<const std::uint8_t> bytes = mapped->bytes();
  entry.size = bytes.size();
  std::vector<patchkit::ChunkSpan> spans = patchkit::collect_chunk_spans(bytes, cutter);
  patchkit::Blake3Hasher hasher;
  hasher.update_parallel(bytes);
  entry.hash = patchkit::to_hex(hasher.finalize());

  entry.chunks.resize(spans.size());
  FirstError error;
  tbb::parallel_for(std::size_t{0}, spans.size(), [&](std::size_t i) {
    if (error.failed()) return;
    const patchkit::ChunkSpan& span = spans[i];
    Result<std::uint64_t> z = store.put(span.hash, bytes.subspan(span.offset, span.length));
    if (!z) return error.set(std::move(z).error());
    entry.chunks[i] = Chunk{span.hash, span.length, *z};
  });
  if (auto e = error.take()) return std::move(*e);
  return entry;
}

}  // namespace

Result<PublishSummary> publish(const PublishOptions& options) {
  TRY(patchkit::check_chunking(options.chunking));
  if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel()) {
    return Error::format("zstd level {} is outside {}..{}", options.level, ZSTD_minCLevel(),
                         ZSTD_maxCLevel());
  }
  patchkit::FastCdc cutter = TRY(patchkit::FastCdc::create(options.chunking));
  // The key is tried before any work, so that a wrong key costs nothing.
  TRY(sign(options.key, ""));

  std::vector<Source> sources = TRY(list_files(options.source, options.out));
  std::error_code ec;
  fs::create_directories(options.out / "manifests", ec);
  if (ec) return Error::format("cannot create {}: {}", options.out.string(), ec.message());

  patchkit::Manifest manifest{options.version, options.build, options.chunking, {}};
  manifest.files.resize(sources.size());
  ChunkStore store(options.out, options.level);
  // One task per file, the largest first: a large file's cut is one sequential pass, so it must
  // not queue behind others on one thread.
  std::vector<std::size_t> order(sources.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::vector<std::uintmax_t> sizes(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sizes[i] = fs::file_size(sources[i].file, ec);
    if (ec) sizes[i] = 0;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  FirstError error;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, order.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
          if (error.failed()) return;
          std::size_t i = order[k];
          Result<FileEntry> entry = publish_file(sources[i], cutter, store);
          if (!entry) {
            return error.set(std::move(entry).error().context(
                fmt::format("cannot publish {}", sources[i].file.string())));
          }
          manifest.files[i] = std::move(entry).value();
        }
      },
      tbb::simple_partitioner());
  if (auto e = error.take()) return std::move(*e);

  // What is published must read back with the launcher's own readers and checks.
  std::string manifest_text = manifest_json(manifest);
  TRY(patchkit::read_manifest(manifest_text).context("the manifest does not read back"));
  TRY(patchkit::validate_manifest(manifest));
  std::string manifest_hash = patchkit::hash_bytes(manifest_text);
  TRY(write_replacing(options.out / patchkit::manifest_path(manifest_hash), manifest_text));

  patchkit::Release release;
  release.product = "marrowgate";
  release.version = options.version;
  release.build = options.build;
  release.protocol = 1;
  release.manifest = manifest_hash;
  release.manifest_size = manifest_text.size();
  release.launch = options.launch;
  release.released =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  patchkit::Signed envelope;
  envelope.payload = release_json(release);
  envelope.sig = TRY(sign(options.key, envelope.payload));
  TRY(patchkit::read_release(envelope.payload).context("the release does not read back"));
  TRY(write_replacing(options.out / "latest.json", signed_json(envelope) + "\n"));

  PublishSummary summary;
  summary.manifest = manifest_hash;
  summary.files = manifest.files.size();
  for (const FileEntry& f : manifest.files)
    summary.bytes += f.size;
  summary.unique_chunks = patchkit::unique_chunks(manifest).size();
  summary.new_chunks = store.written();
  summary.stored_bytes = patchkit::unique_bytes(manifest);
  return summary;
}

}  // namespace mg::patchtool

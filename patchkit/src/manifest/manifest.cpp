#include "mg/patchkit/manifest.hpp"

#include <fmt/format.h>

#include <utility>

#include "mg/base/json_reader.hpp"

namespace mg::patchkit {
namespace {

constexpr std::string_view kSignedFields[] = {"payload", "sig"};
json::Target signed_field(void* p, std::size_t i) {
  auto& s = *static_cast<Signed*>(p);
  return i == 0 ? json::string(s.payload) : json::string(s.sig);
}
constexpr json::RecordType kSignedType{"Signed", kSignedFields, signed_field};

constexpr std::string_view kReleaseFields[] = {"product",  "version",       "build",  "protocol",
                                               "manifest", "manifest_size", "launch", "released"};
json::Target release_field(void* p, std::size_t i) {
  auto& r = *static_cast<Release*>(p);
  switch (i) {
    case 0:
      return json::string(r.product);
    case 1:
      return json::string(r.version);
    case 2:
      return json::u64(r.build);
    case 3:
      return json::u32(r.protocol);
    case 4:
      return json::string(r.manifest);
    case 5:
      return json::u64(r.manifest_size);
    case 6:
      return json::string(r.launch);
    default:
      return json::u64(r.released);
  }
}
constexpr json::RecordType kReleaseType{"Release", kReleaseFields, release_field};

constexpr std::string_view kChunkingFields[] = {"min", "avg", "max"};
json::Target chunking_field(void* p, std::size_t i) {
  auto& c = *static_cast<Chunking*>(p);
  return json::u32(i == 0 ? c.min : i == 1 ? c.avg : c.max);
}
constexpr json::RecordType kChunkingType{"Chunking", kChunkingFields, chunking_field};

constexpr std::string_view kChunkFields[] = {"h", "n", "z"};
json::Target chunk_field(void* p, std::size_t i) {
  auto& c = *static_cast<Chunk*>(p);
  switch (i) {
    case 0:
      return json::string(c.h);
    case 1:
      return json::u64(c.n);
    default:
      return json::u64(c.z);
  }
}
constexpr json::RecordType kChunkType{"Chunk", kChunkFields, chunk_field};
json::Target chunk_target(Chunk& c) {
  return json::record(&c, kChunkType);
}

constexpr std::string_view kFileEntryFields[] = {"path", "size", "hash", "chunks"};
json::Target file_entry_field(void* p, std::size_t i) {
  auto& f = *static_cast<FileEntry*>(p);
  switch (i) {
    case 0:
      return json::string(f.path);
    case 1:
      return json::u64(f.size);
    case 2:
      return json::string(f.hash);
    default:
      return json::list<chunk_target>(f.chunks);
  }
}
constexpr json::RecordType kFileEntryType{"FileEntry", kFileEntryFields, file_entry_field};
json::Target file_entry_target(FileEntry& f) {
  return json::record(&f, kFileEntryType);
}

constexpr std::string_view kManifestFields[] = {"version", "build", "chunking", "files"};
json::Target manifest_field(void* p, std::size_t i) {
  auto& m = *static_cast<Manifest*>(p);
  switch (i) {
    case 0:
      return json::string(m.version);
    case 1:
      return json::u64(m.build);
    case 2:
      return json::record(&m.chunking, kChunkingType);
    default:
      return json::list<file_entry_target>(m.files);
  }
}
constexpr json::RecordType kManifestType{"Manifest", kManifestFields, manifest_field};

template <typename T>
Result<T> read_record(std::string_view text, const json::RecordType& type) {
  T value;
  TRY(json::read(text, json::record(&value, type)));
  return value;
}

}  // namespace

Result<Signed> read_signed(std::string_view bytes) {
  return read_record<Signed>(bytes, kSignedType);
}

Result<Release> read_release(std::string_view payload) {
  return read_record<Release>(payload, kReleaseType);
}

Result<Manifest> read_manifest(std::string_view bytes) {
  return read_record<Manifest>(bytes, kManifestType);
}

std::string manifest_path(std::string_view manifest) {
  return fmt::format("manifests/{}.json", manifest);
}

std::string chunk_path(std::string_view h) {
  return fmt::format("chunks/{}/{}.zst", h.substr(0, 2), h);
}

ChunkTable unique_chunks(const Manifest& manifest) {
  ChunkTable table;
  for (const FileEntry& file : manifest.files) {
    for (const Chunk& chunk : file.chunks)
      table.insert_or_assign(chunk.h, &chunk);
  }
  return table;
}

std::uint64_t unique_bytes(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [h, chunk] : unique_chunks(manifest))
    total += chunk->z;
  return total;
}

}  // namespace mg::patchkit

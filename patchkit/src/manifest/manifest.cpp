/*
 * Parses the patch server's JSON documents into structs through constexpr field tables: the signed
 * envelope, the release it carries and the manifest. Each nested record or list is reached through
 * a small target function. read_record is the one parse path; it fills a default-constructed
 * value, or fails with the reader's error. manifest_path and chunk_path give where a manifest or
 * chunk lives under the patch base. unique_chunks and unique_bytes collapse the chunks of all
 * files by hash and sum the z field once per hash.
 */
#include "mg/patchkit/manifest.hpp"

#include <fmt/format.h>

#include <utility>

#include "mg/base/json_reader.hpp"

namespace mg::patchkit {
namespace {

constexpr json::Field kSignedFields[] = {
    json::field<&Signed::payload>("payload"),
    json::field<&Signed::sig>("sig"),
};
constexpr json::RecordType kSignedType{"Signed", kSignedFields};

constexpr json::Field kReleaseFields[] = {
    json::field<&Release::product>("product"),
    json::field<&Release::version>("version"),
    json::field<&Release::build>("build"),
    json::field<&Release::protocol>("protocol"),
    json::field<&Release::manifest>("manifest"),
    json::field<&Release::manifest_size>("manifest_size"),
    json::field<&Release::launch>("launch"),
    json::field<&Release::released>("released"),
};
constexpr json::RecordType kReleaseType{"Release", kReleaseFields};

constexpr json::Field kChunkingFields[] = {
    json::field<&Chunking::min>("min"),
    json::field<&Chunking::avg>("avg"),
    json::field<&Chunking::max>("max"),
};
constexpr json::RecordType kChunkingType{"Chunking", kChunkingFields};
// json::field and json::list take functions like this one as template arguments to reach nested
// records and lists.
json::Target chunking_target(Chunking& c) {
  return json::record(&c, kChunkingType);
}

constexpr json::Field kChunkFields[] = {
    json::field<&Chunk::h>("h"),
    json::field<&Chunk::n>("n"),
    json::field<&Chunk::z>("z"),
};
constexpr json::RecordType kChunkType{"Chunk", kChunkFields};
json::Target chunk_target(Chunk& c) {
  return json::record(&c, kChunkType);
}
json::Target chunks_target(std::vector<Chunk>& chunks) {
  return json::list<chunk_target>(chunks);
}

constexpr json::Field kFileEntryFields[] = {
    json::field<&FileEntry::path>("path"),
    json::field<&FileEntry::size>("size"),
    json::field<&FileEntry::hash>("hash"),
    json::field<&FileEntry::chunks, chunks_target>("chunks"),
};
constexpr json::RecordType kFileEntryType{"FileEntry", kFileEntryFields};
json::Target file_entry_target(FileEntry& f) {
  return json::record(&f, kFileEntryType);
}
json::Target files_target(std::vector<FileEntry>& files) {
  return json::list<file_entry_target>(files);
}

constexpr json::Field kManifestFields[] = {
    json::field<&Manifest::version>("version"),
    json::field<&Manifest::build>("build"),
    json::field<&Manifest::chunking, chunking_target>("chunking"),
    json::field<&Manifest::files, files_target>("files"),
};
constexpr json::RecordType kManifestType{"Manifest", kManifestFields};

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
  // Objects are sharded by the first two characters of their hash, so h "ab12" gives
  // chunks/ab/ab12.zst. substr clamps, so a one-character h gives chunks/a/a.zst;
  // validate_manifest rejects hashes that short.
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
  // A chunk shared by several files, or used twice in one file, counts once: two files sharing a
  // chunk with z 1000 add 1000, not 2000.
  for (const auto& [h, chunk] : unique_chunks(manifest))
    total += chunk->z;
  return total;
}

}  // namespace mg::patchkit

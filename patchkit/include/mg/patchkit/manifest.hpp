// Reading the records of the patch server, the names of its objects, and the chunk table of a
// manifest.
//
// The readers test form only (JSON syntax, field names, presence, types and integer widths), in
// the strict manner of mg/base/json_reader.hpp: every record in object or array form, unknown keys
// skipped, duplicate and missing fields refused, and the first error, with its line and column,
// ends the read. Meaning is tested elsewhere: the signature and the manifest hash by the release
// check, the file paths and chunk hashes by validate_manifest (path_safety.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

// The bytes of "latest.json".
Result<Signed> read_signed(std::string_view bytes);
// The payload of a Signed, once its signature holds.
Result<Release> read_release(std::string_view payload);
// The bytes of a manifest object, once they hash to the release's `manifest`.
Result<Manifest> read_manifest(std::string_view bytes);

// "manifests/{manifest}.json"; the text is taken as it is.
std::string manifest_path(std::string_view manifest);
// "chunks/{first two characters}/{h}.zst". `h` must have at least two characters, which
// validate_manifest ensures for every chunk of a manifest.
std::string chunk_path(std::string_view h);

// Chunk hash to chunk: one entry per distinct hash, holding its last occurrence in manifest order.
// Keys and values point into the Manifest, which must outlive the table.
using ChunkTable = std::unordered_map<std::string_view, const Chunk*>;
ChunkTable unique_chunks(const Manifest& manifest);

// The download size of a whole manifest: the sum of `z` over its distinct chunks.
std::uint64_t unique_bytes(const Manifest& manifest);

}  // namespace mg::patchkit

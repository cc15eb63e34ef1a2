// The release publisher: writes a patch server's objects ("latest.json", "manifests/{}.json",
// "chunks/{}/{}.zst") for a folder of game files, signed with an Ed25519 key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchtool {

// JSON texts of the records, compact, keys in declared order: the exact forms the readers take.
std::string manifest_json(const patchkit::Manifest& manifest);
std::string release_json(const patchkit::Release& release);
std::string signed_json(const patchkit::Signed& envelope);

// Makes an Ed25519 key pair: PREFIX.key (PKCS#8 PEM, mode 0600; never overwritten) and PREFIX.pub
// (the raw 32-byte public key as 44 characters of base64, no newline). Answers the public text.
Result<std::string> keygen(const std::string& prefix);

// The base64 Ed25519 signature over `payload` with the private key in the PEM file `key_file`.
Result<std::string> sign(const std::filesystem::path& key_file, std::string_view payload);

struct PublishOptions {
  std::filesystem::path key;
  std::string version;
  std::uint64_t build = 0;
  std::string launch;
  patchkit::Chunking chunking{16384, 65536, 262144};
  int level = 3;  // zstd
  std::filesystem::path source;
  std::filesystem::path out;
};

struct PublishSummary {
  std::string manifest;  // hash text of the manifest object
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;          // plain bytes of all files
  std::uint64_t unique_chunks = 0;  // distinct chunks of the release
  std::uint64_t new_chunks = 0;     // objects written by this run (the others existed already)
  std::uint64_t stored_bytes = 0;   // sum of `z` over the distinct chunks
};

// Cuts every regular file under `source` (relative paths with "/", in byte order), stores each
// distinct chunk once (keeping objects already in `out`), then writes the manifest and, last, the
// signed "latest.json". Files are cut, hashed and compressed in parallel.
Result<PublishSummary> publish(const PublishOptions& options);

}  // namespace mg::patchtool

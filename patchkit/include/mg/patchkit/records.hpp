// The records the patch server publishes: the signed envelope of "latest.json", the release it
// carries, and the manifest with its files and chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mg::patchkit {

// "latest.json": the release text and its Ed25519 signature (base64).
struct Signed {
  std::string payload;
  std::string sig;
};

struct Release {
  std::string product;
  std::string version;
  std::uint64_t build = 0;
  std::uint32_t protocol = 0;
  std::string manifest;  // BLAKE3 hex of the manifest object's bytes
  std::uint64_t manifest_size = 0;
  std::string launch;  // the game executable, relative to the install folder
  std::uint64_t released = 0;
};

// FastCDC 2020 parameters in bytes.
struct Chunking {
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;
};

struct Chunk {
  std::string h;        // BLAKE3 hex of the plain bytes
  std::uint64_t n = 0;  // plain length
  std::uint64_t z = 0;  // stored (zstd) length
};

struct FileEntry {
  std::string path;  // relative to the install folder, "/" or "\" as separators
  std::uint64_t size = 0;
  std::string hash;
  std::vector<Chunk> chunks;
};

struct Manifest {
  std::string version;
  std::uint64_t build = 0;
  Chunking chunking;
  std::vector<FileEntry> files;
};

}  // namespace mg::patchkit

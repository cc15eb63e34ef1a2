// The page files compiled into the program: one brotli stream per file, looked up by path key
// ("/index.html"), and the answers the window's own address gives from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mg/shell/file_map_hash.hpp"

namespace mg::shell {

// A content-security source for inline-free scripts or styles: "'sha256-<base64>'".
struct PolicyHash {
  enum class Kind : std::uint8_t { script = 0, style = 1 };
  Kind kind;
  std::string_view text;
};

// One file: its path key and its stored brotli stream.
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> stream;
};

struct PageHashes {
  std::string_view page;
  std::span<const PolicyHash> hashes;
};

// Read-only key -> file map fixed at build time. `index` has a power-of-two length; a key's
// slot is its hash (FNV-1a 64 seeded with `seed`) modulo that length, and the build picked a
// seed under which no two keys share a slot, so a lookup is one hash and one comparison.
// Each index entry is a file's position in `files` plus one, or 0 for an empty slot.
struct FileMap {
  std::span<const EmbeddedFile> files;  // in slot order, the order list_files yields
  std::span<const std::uint16_t> index;
  std::uint64_t seed = 0;
};

// The handle on the compiled-in files. Holds views only; copying it copies no file.
struct EmbeddedAssetTable {
  FileMap file_map;
  std::span<const PolicyHash> global_script_hashes;
  std::span<const PageHashes> page_hashes;
};

// The stored file of `key`, or nothing.
const EmbeddedFile* find_file(const EmbeddedAssetTable& table, std::string_view key);
// The decoded file; nothing when the key is unknown or its stream does not decode.
std::optional<std::vector<std::uint8_t>> get_file(const EmbeddedAssetTable& table,
                                                  std::string_view key);
// (path key, stored stream) in slot order.
std::span<const EmbeddedFile> list_files(const EmbeddedAssetTable& table);
// The global script hashes, then the page's own.
std::vector<PolicyHash> page_policy_hashes(const EmbeddedAssetTable& table,
                                           std::string_view page_key);

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::vector<std::uint8_t> body;
};

// The answer to a request of the window's own address. `path` is what follows the origin
// ("/", "/art/frame.jpg?x", ""); `page_policy` is the configured policy, if any.
AssetAnswer serve_request(const EmbeddedAssetTable& table, std::string_view path,
                          std::optional<std::string_view> page_policy);

// The policy text of a document: the configured directives plus the hashes as "script-src" and
// "style-src" sources after "'self'".
std::string document_policy(std::string_view page_policy, std::span<const PolicyHash> hashes);

// Pieces of serve_request, exposed for their own tests.
std::string decode_percent_lossy(std::string_view text);
std::string asset_key(std::string_view path);
std::string content_type_of(std::span<const std::uint8_t> bytes, std::string_view path);

}  // namespace mg::shell

// The patch engine's handle for one install folder and one patch source, and the checks that make
// a release trusted: its Ed25519 signature, then the hash of its manifest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/patchkit/patch_source.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

inline constexpr unsigned PARALLEL_FETCHES = 6;

// An Ed25519 public key whose 32-byte encoding decodes to a curve point.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
};

struct Patcher {
  std::filesystem::path install_dir;
  PatchSource source;
  unsigned parallel = PARALLEL_FETCHES;
  PublicKey key;
  FetchSettings fetch;
};

// 44 characters of strict base64 holding a valid point.
Result<PublicKey> parse_public_key(std::string_view text);

Result<Patcher> patcher_new(PatchSource source, std::filesystem::path install_dir,
                            std::string_view key_text);

// The patcher for "{site}/patch". Its error carries the outermost message only.
Result<Patcher> make_patcher(asio::any_io_executor executor, std::string_view site,
                             std::filesystem::path install_dir, std::string token,
                             std::string_view key_text, const FetchSettings& fetch = {});

// The release inside `signed` once its signature holds for `key`.
Result<Release> verify_release(const Signed& signed_release, const PublicKey& key);

Task<Result<Release>> latest_release(const Patcher& patcher);

// The release's manifest, trusted by its hash, with every path and chunk name checked.
Task<Result<Manifest>> fetch_manifest(const Patcher& patcher, const Release& release);

}  // namespace mg::patchkit

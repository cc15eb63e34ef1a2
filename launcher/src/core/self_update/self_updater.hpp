// The launcher's own updater: reads the update feed on the built-in game site, offers a release
// newer than the running launcher, downloads it, checks its minisign signature against the
// launcher's key, and puts it in place of the running executable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/self_update/minisign.hpp"
#include "core/self_update/semver.hpp"
#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/net/http_client.hpp"

namespace mg::launcher {

// The updater's compiled-in settings.
struct SelfUpdateSettings {
  // Feed addresses, tried in order.
  std::vector<std::string> endpoints;
  // The minisign public key: base64 of the whole public key file.
  std::string pubkey;
  // How an installer would be run; on Linux the executable is replaced in place.
  std::string install_mode = "passive";

  // The feed on the built-in site (never moved by MARROWGATE_SITE) and the built-in key.
  static SelfUpdateSettings builtin();
};

// What the updater replaces and when the new launcher starts. Tests point it elsewhere.
struct SelfUpdateConfig {
  SelfUpdateSettings settings = SelfUpdateSettings::builtin();
  // Empty: the running executable.
  std::filesystem::path executable;
  // The process whose end starts the new launcher; 0: this process.
  pid_t restart_after = 0;
  // The largest feed document and launcher download taken, in bytes.
  std::size_t max_feed_size = std::size_t{1} << 20;
  std::size_t max_download_size = std::size_t{256} << 20;
};

// A newer launcher offered by the feed, for this platform.
struct LauncherRelease {
  std::string version;
  std::string notes;
  std::string published;
  std::string url;
  std::string signature;
};

// The feed's platform key for this build.
std::string_view feed_platform();

// Reads the feed document; nothing when it offers no release for this platform.
Result<std::optional<LauncherRelease>> parse_feed(std::string_view body);

// The feed itself is not signed, so what it says of a release counts only where the signature
// says it too: the signed trusted comment must hold "version:{version}" and "file:{name}", with
// the version the feed offers and the last segment of the download's address (fields separated
// by blanks or tabs). Otherwise a feed could offer an older, validly signed launcher as a newer
// one.
Status check_trusted_comment(const MinisignSignature& signature, const LauncherRelease& release);

class SelfUpdater {
 public:
  static Result<SelfUpdater> build(asio::any_io_executor executor, const SelfUpdateConfig& config,
                                   std::string_view current_version);

  // A release strictly newer than the running launcher, or nothing.
  Task<Result<std::optional<LauncherRelease>>> check();
  // Downloads the release, verifies it and replaces the executable with it.
  Task<Status> download_and_install(LauncherRelease release);
  // Starts the installed launcher once this process (or the configured one) has ended. The
  // caller then ends the application.
  Status restart();

 private:
  SelfUpdater() = default;
  Task<Result<std::optional<LauncherRelease>>> check_endpoint(std::string url);

  std::shared_ptr<net::HttpClient> feed_http_;
  std::shared_ptr<net::HttpClient> download_http_;
  std::vector<std::string> endpoints_;
  MinisignKey key_;
  SemVer current_;
  std::filesystem::path executable_;
  pid_t restart_after_ = 0;
};

}  // namespace mg::launcher

/*
 * Builds the launcher's updater from its settings and takes a release through three calls: check
 * asks each feed address in turn, download_and_install fetches, verifies and installs the offered
 * file, and restart starts it once the configured process has ended. Two HTTP clients share one
 * executor and one user agent, but they differ in total timeout and body limit: a small one for
 * the feed and a large one for the executable. The feed is unsigned, so its version and file name
 * count only after check_trusted_comment finds them in the signature's signed comment, and the
 * bytes count only after verify_minisign.
 */
#include "core/self_update/self_updater.hpp"

#include <unistd.h>

#include <boost/json.hpp>

#include "core/self_update/relaunch.hpp"
#include "mg/patchkit/patch_source.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong deallocation when it
// inlines a coroutine's ramp here; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mg::launcher {

namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kFeedTimeout{20};
// A whole launcher executable over a slow line.
constexpr std::chrono::minutes kDownloadTimeout{15};

constexpr std::string_view kFeedPath = "/launcher/latest.json";

// "https://host[:port]" of a site address, without path.
std::string origin_of(std::string_view site) {
  auto sep = site.find("://");
  if (sep == std::string_view::npos) return std::string(site);
  return std::string(site.substr(0, site.find_first_of("/?#", sep + 3)));
}

// A missing optional member gives an empty string, so an absent member and an empty one read the
// same to the caller.
Result<std::string> text_member(const json::object& o, std::string_view key, bool required) {
  const json::value* v = o.if_contains(key);
  if (!v) {
    if (required) return Error::format("the update feed has no `{}`", key);
    return std::string();
  }
  if (!v->is_string()) return Error::format("the update feed's `{}` is not a text", key);
  return std::string(v->get_string());
}

bool success(long status) {
  // Only 2xx counts; any other status that reaches here is a failure.
  return status >= 200 && status <= 299;
}

}  // namespace

SelfUpdateSettings SelfUpdateSettings::builtin() {
  SelfUpdateSettings s;
  // The feed path replaces whatever path the site address had, so the built-in settings hold
  // exactly one endpoint.
  s.endpoints = {origin_of(MG_SITE_URL) + std::string(kFeedPath)};
  s.pubkey = MG_SELF_UPDATE_KEY;
  return s;
}

std::string_view feed_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<LauncherRelease>> parse_feed(std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) return Error(fmt::format("the update feed is not JSON: {}", ec.message()));
  const json::object* root = doc.if_object();
  if (!root) return Error("the update feed is not a JSON object");
  LauncherRelease r;
  r.version = TRY(text_member(*root, "version", true));
  // Checking the version here is what lets check_endpoint parse it again with MUST.
  if (auto v = SemVer::parse(r.version); !v)
    return Error(fmt::format("the update feed's version is not valid: {}", v.error().full()));
  r.notes = TRY(text_member(*root, "notes", false));
  r.published = TRY(text_member(*root, "published", false));
  const json::value* platforms = root->if_contains("platforms");
  // A missing `platforms` or a missing entry for this build is "no release", not an error; a
  // malformed version above is still an error in that case.
  if (!platforms) return std::optional<LauncherRelease>();
  if (!platforms->is_object()) return Error("the update feed's `platforms` is not an object");
  const json::value* mine = platforms->get_object().if_contains(feed_platform());
  if (!mine) return std::optional<LauncherRelease>();
  if (!mine->is_object())
    return Error::format("the update feed's entry for {} is not an object", feed_platform());
  r.url = TRY(text_member(mine->get_object(), "url", true));
  r.signature = TRY(text_member(mine->get_object(), "signature", true));
  return std::optional<LauncherRelease>(std::move(r));
}

namespace {

// The last segment of a URL's path, without query or fragment.
std::string_view file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

// The value of the one field `key` in a trusted comment; nothing when it is missing or repeated.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t at = 0;
  while (at < comment.size()) {
    // Runs of blanks produce empty fields, and these never match.
    std::size_t end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(at, end - at);
    // The ':' test keeps "version" from matching "versions:1.0". A repeat counts even with the
    // same value: "version:1 version:1" gives nothing.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      if (found) return std::nullopt;
      found = field.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return found;
}

}  // namespace

Status check_trusted_comment(const MinisignSignature& signature, const LauncherRelease& release) {
  const std::string& comment = signature.trusted_comment;
  auto version = comment_field(comment, "version");
  if (!version)
    return Error::format("its signature names no single version (trusted comment `{}`)", comment);
  // The comparison is of text, not precedence, so "1.2.0" and "1.2.0+b" do not match.
  if (*version != release.version)
    return Error::format("its signature is for version {}, not {}", *version, release.version);
  std::string_view file = file_name_of(release.url);
  auto signed_file = comment_field(comment, "file");
  if (!signed_file)
    return Error::format("its signature names no single file (trusted comment `{}`)", comment);
  if (*signed_file != file)
    return Error::format("its signature is for the file {}, not {}", *signed_file, file);
  return {};
}

Result<SelfUpdater> SelfUpdater::build(asio::any_io_executor executor,
                                       const SelfUpdateConfig& config,
                                       std::string_view current_version) {
  // Every setting is checked before either HTTP client is created, so a bad key or version fails
  // without opening anything.
  SelfUpdater u;
  if (config.settings.endpoints.empty()) return Error("the updater has no feed address");
  u.endpoints_ = config.settings.endpoints;
  auto key = parse_minisign_key(config.settings.pubkey);
  if (!key) return Error(fmt::format("the updater's key is invalid: {}", key.error().full()));
  u.key_ = *key;
  const auto& mode = config.settings.install_mode;
  if (mode != "passive" && mode != "basicUi" && mode != "quiet")
    return Error::format("unknown install mode `{}`", mode);
  u.current_ = TRY(SemVer::parse(current_version));
  net::HttpOptions options;
  options.user_agent = fmt::format("marrowgate-launcher/{}", current_version);
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kFeedTimeout;
  options.max_body_size = config.max_feed_size;
  u.feed_http_ = TRY(net::HttpClient::create(executor, options));
  // The same options are reused, so the download client keeps the feed's user agent and connect
  // timeout; only the total timeout and the body limit change.
  options.total_timeout = kDownloadTimeout;
  options.max_body_size = config.max_download_size;
  u.download_http_ = TRY(net::HttpClient::create(executor, options));
  u.executable_ = config.executable;
  if (u.executable_.empty()) u.executable_ = TRY(running_executable());
  // 0 means this process, so by default the new launcher starts when this one exits.
  u.restart_after_ = config.restart_after ? config.restart_after : ::getpid();
  return u;
}

Task<Result<std::optional<LauncherRelease>>> SelfUpdater::check_endpoint(std::string url) {
  net::HttpRequest request;
  request.url = url;
  CO_TRY_INTO(net::HttpResponse response, co_await feed_http_->send(std::move(request)));
  if (!success(response.status))
    co_return Error::format("the update feed {} answered {} {}", url, response.status,
                            patchkit::reason_phrase(response.status));
  CO_TRY_INTO(std::optional<LauncherRelease> release, parse_feed(response.body));
  if (!release) co_return std::optional<LauncherRelease>();
  // parse_feed accepted the version.
  SemVer offered = MUST(SemVer::parse(release->version));
  // An equal version is no update, and so is a newer pre-release of a version that is already
  // installed as a release; "1.0.0-rc.1" ranks below "1.0.0".
  if (compare(offered, current_) != std::strong_ordering::greater)
    co_return std::optional<LauncherRelease>();
  co_return release;
}

Task<Result<std::optional<LauncherRelease>>> SelfUpdater::check() {
  std::optional<Error> last;
  for (const std::string& url : endpoints_) {
    // Any value, "no release" included, ends the search; only an error moves on to the next
    // address.
    auto r = co_await check_endpoint(url);
    if (r) co_return r;
    last = std::move(r).error();
  }
  // build refuses an empty endpoint list, so a loop that ran out without returning has set `last`.
  co_return std::move(*last);
}

Task<Status> SelfUpdater::download_and_install(LauncherRelease release) {
  // The signature and its comment are checked before the download, so a mismatched feed entry
  // costs no download of up to 256 MiB.
  CO_TRY_INTO(MinisignSignature signature, parse_minisign_signature(release.signature));
  // Checked before the download and bound to the file by the signature check after it.
  CO_TRY(check_trusted_comment(signature, release)
             .context(fmt::format("the launcher {} is refused", release.version)));
  net::HttpRequest request;
  request.url = release.url;
  CO_TRY_INTO(net::HttpResponse response, co_await download_http_->send(std::move(request)));
  if (!success(response.status))
    co_return Error::format("Download request failed with status: {} {}", response.status,
                            patchkit::reason_phrase(response.status));
  // Hashing up to 256 MiB and writing it to the disk is the blocking pool's work: a loop thread
  // waits for no disk.
  auto install = [&]() -> Status {
    // Verification comes first: a file that fails it never reaches replace_executable, so the
    // executable stays as it was.
    TRY(verify_minisign(response.body, signature, key_)
            .context(fmt::format("the launcher {} failed its signature check", release.version)));
    return replace_executable(executable_, response.body);
  };
  co_return co_await run_blocking(std::move(install));
}

Status SelfUpdater::restart() {
  return start_after_exit(executable_, restart_after_);
}

}  // namespace mg::launcher

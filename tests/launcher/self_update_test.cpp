/*
 * Tests the launcher's self-update: semantic version ordering, minisign key and signature parsing
 * and verification, update feed parsing, and the `launcher_update` and `launcher_install` commands
 * run end to end through a Core against a fake HTTP site, plus the helpers that replace the
 * executable and start it after another process ends. The SelfUpdate fixture lays out a folder
 * holding an old launcher, points the update config at a FakeSite feed and at a freshly generated
 * key, and start() then builds the Runtime and Core from that config. publish() routes a feed and
 * a download on the site, send() and call() run commands and collect their asynchronous answers in
 * shared Answered records, and ExitWatchApp reports when the core ends the application. Keys and
 * signatures come from the external minisign tool, which must be on the PATH.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/commands/commands.hpp"
#include "core/self_update/minisign.hpp"
#include "core/self_update/relaunch.hpp"
#include "core/self_update/self_updater.hpp"
#include "core/self_update/semver.hpp"
#include "mg/base/base64.hpp"
#include "mg/base/file.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"
#include "test_framework.hpp"

// Passed to posix_spawnp so the spawned sleep inherits the test process's environment.
extern char** environ;

namespace mg::launcher {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::FakeReply;
using test::FakeSite;
using test::TempDir;
using testing::TestFramework;

// Binary mode writes the bytes unchanged; an existing file is truncated first.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be read yields a placeholder text, so comparisons with expected content fail
// instead of aborting the test.
std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// A minisign key pair made by the minisign tool, and signatures made with it.
class SigningKey {
 public:
  // -W makes the secret key without a password, so later `minisign -S` calls need no prompt; both
  // key files go into this instance's own temporary folder, so each SigningKey is a distinct key.
  SigningKey() {
    std::string cmd = fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1",
                                  pub_path().string(), sec_path().string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign -G failed";
  }
  // The public key in the launcher's built-in form: base64 of the whole public key file.
  std::string encoded() const { return base64_encode(read_text(pub_path())); }
  std::string pub_file() const { return read_text(pub_path()); }

  // The signature file minisign writes for `content`; legacy signs the content itself.
  std::string sign(
      std::string_view content, bool legacy = false,
      std::string_view trusted = "timestamp:1\tversion:0.2.0\tfile:marrowgate-launcher") const {
    // Each call reuses the same two file names, so a signature is read back into a string before
    // the next call overwrites it.
    fs::path data = dir_.path() / "data";
    fs::path sig = dir_.path() / "data.minisig";
    write_file(data, content);
    // Without `-l` minisign signs a hash of the content (the test below checks `prehashed` is then
    // true); `-t` sets the trusted comment that the global signature covers.
    std::string cmd =
        fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null 2>&1",
                    legacy ? "-l" : "", sec_path().string(), data.string(), sig.string(), trusted);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign -S failed";
    return read_text(sig);
  }

 private:
  fs::path pub_path() const { return dir_.path() / "key.pub"; }
  fs::path sec_path() const { return dir_.path() / "key.sec"; }
  TempDir dir_;
};

// Covers SemVer precedence: a pre-release ranks below its release, numeric parts and numeric
// identifiers compare as numbers (0.1.10 above 0.1.2, beta.11 above beta.2), and a shorter
// identifier list ranks below a longer one with the same prefix.
TEST(SemVer, OrdersByPrecedence) {
  // Each version ranks strictly below the next.
  const char* ascending[] = {"0.1.2-rc.1",  "0.1.2",         "0.1.10",
                             "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.2.0",
                             "10.0.0"};
  // Only neighbouring pairs are compared, in both directions, so an asymmetric compare would also
  // fail; `i + 1 < size` stops at the last pair.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << ascending[i];
  }
  // Build metadata after `+` takes no part in precedence.
  EXPECT_EQ(compare(MUST(SemVer::parse("1.0.0+a.1")), MUST(SemVer::parse("1.0.0+b"))),
            std::strong_ordering::equal);
  // Each input breaks one rule: missing or extra parts, a `v` prefix, leading zeros, empty
  // identifiers, a non-numeric part, surrounding space, or a major number above the largest 64-bit
  // unsigned value.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01",
                          "1.0.0+", "1.0.0-a..b", "1.0.x", " 1.0.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// The key is parsed from the same encoded form the launcher is configured with, and signatures are
// checked both prehashed and legacy.
TEST(Minisign, VerifiesSignaturesOfTheMinisignTool) {
  SigningKey key;
  auto parsed = parse_minisign_key(key.encoded());
  ASSERT_TRUE(parsed) << parsed.error().full();
  // The key id reads as minisign prints it in the public key file's comment.
  EXPECT_NE(key.pub_file().find(key_id_text(parsed->key_id)), std::string::npos);
  // One key in sixteen has a leading zero, which minisign does not write.
  EXPECT_EQ(key_id_text({0xD1, 0xE9, 0xE5, 0x4D, 0x1D, 0x6C, 0x20, 0x0D}), "D206C1D4DE5E9D1");
  const std::string content = "#!/bin/sh\necho new launcher\n";
  for (bool legacy : {false, true}) {
    auto sig = parse_minisign_signature(key.sign(content, legacy));
    ASSERT_TRUE(sig) << sig.error().full();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tversion:0.2.0\tfile:marrowgate-launcher");
    EXPECT_TRUE(verify_minisign(content, *sig, *parsed)) << legacy;

    // One appended byte is enough to make the file signature fail.
    auto tampered = verify_minisign(content + " ", *sig, *parsed);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().full(), "the signature does not match the file");

    // The file signature stays valid here; only the global signature, which covers the trusted
    // comment, detects the changed comment.
    MinisignSignature comment = *sig;
    comment.trusted_comment = "timestamp:2\tversion:0.2.0\tfile:marrowgate-launcher";
    auto forged = verify_minisign(content, comment, *parsed);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().full(), "the trusted comment of the signature does not verify");
  }

  // A signature from another key is refused with a message naming the key mismatch, not a
  // signature mismatch.
  SigningKey other;
  auto by_other = parse_minisign_signature(other.sign(content));
  ASSERT_TRUE(by_other);
  auto refused = verify_minisign(content, *by_other, *parsed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().starts_with("the signature was made by another key"));

  // The same Ed25519 key under another key id is refused before any signature is checked.
  MinisignKey renamed = *parsed;
  renamed.key_id[0] ^= 1;
  auto sig = MUST(parse_minisign_signature(key.sign(content)));
  EXPECT_FALSE(verify_minisign(content, sig, renamed));
}

// The built-in key must parse; a change to its encoded length fails the size check.
TEST(Minisign, ReadsTheBuiltInKeyAndRefusesMalformedText) {
  auto builtin = parse_minisign_key(MG_SELF_UPDATE_KEY);
  ASSERT_TRUE(builtin) << builtin.error().full();
  EXPECT_EQ(std::string_view(MG_SELF_UPDATE_KEY).size(), 152u);

  for (const char* bad : {"", "not base64", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* one line */}) {
    EXPECT_FALSE(parse_minisign_key(bad)) << bad;
  }
  SigningKey key;
  std::string good = key.sign("x");
  // Returns the offset where line `n` (counted from zero) starts, by skipping `n` newlines; the
  // signature file has four lines: untrusted comment, signature, trusted comment, global
  // signature.
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i)
      at = good.find('\n', at) + 1;
    return at;
  };
  std::string no_trusted_prefix = good;
  // Overwrites the start of the trusted comment line, so its expected prefix is gone.
  no_trusted_prefix.replace(line(2), 8, "xxxxxxxx");
  // Keeps the first three lines and replaces the global signature with a value far too short.
  std::string short_global = good.substr(0, line(3)) + "AAAA\n";
  std::string crlf;
  for (char c : good)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_FALSE(parse_minisign_signature(no_trusted_prefix));
  EXPECT_FALSE(parse_minisign_signature(short_global));
  // Drops both the trusted comment and the global signature.
  EXPECT_FALSE(parse_minisign_signature(good.substr(0, line(2))));
  // Windows line endings are accepted.
  EXPECT_TRUE(parse_minisign_signature(crlf));
}

// The feed is read only for the entry named by feed_platform(); unknown top-level keys such as
// `extra` are ignored. Doubled braces escape fmt's format syntax.
TEST(UpdateFeed, ReadsTheDocument) {
  std::string platform(feed_platform());
  auto offer = parse_feed(fmt::format(
      R"({{"version":"0.2.0","notes":"n","published":"2026-12-01T12:00:00Z","extra":[1],
          "platforms":{{"windows-x86_64":{{"url":"w","signature":"s"}},
                        "{}":{{"url":"https://site/l","signature":"sig"}}}}}})",
      platform));
  ASSERT_TRUE(offer) << offer.error().full();
  // The result is a success holding an optional offer, and here the offer is present.
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.2.0");
  EXPECT_EQ((*offer)->notes, "n");
  EXPECT_EQ((*offer)->published, "2026-12-01T12:00:00Z");
  EXPECT_EQ((*offer)->url, "https://site/l");
  EXPECT_EQ((*offer)->signature, "sig");

  // A release built for other platforms only is no offer here.
  auto elsewhere = parse_feed(R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);

  // Rejected in turn: not JSON, not an object, no version, a version that is not full SemVer,
  // notes of the wrong type, platforms not an object, and this platform's entry without a
  // signature.
  for (std::string bad : {
           std::string("not json"),
           std::string("[]"),
           std::string(R"({"platforms":{}})"),
           std::string(R"({"version":"0.2"})"),
           std::string(R"({"version":"0.2.0","notes":1})"),
           std::string(R"({"version":"0.2.0","platforms":[]})"),
           fmt::format(R"({{"version":"0.2.0","platforms":{{"{}":{{"url":"u"}}}}}})", platform),
       }) {
    EXPECT_FALSE(parse_feed(bad)) << bad;
  }
}

// A launcher core on a stand-in window framework that reports the end of the application.
class ExitWatchApp : public TestFramework {
 public:
  using TestFramework::TestFramework;
  // Records the exit code under the lock and wakes waiters, after the base framework has handled
  // the exit.
  void exit(int code) override {
    TestFramework::exit(code);
    std::lock_guard lock(m_);
    exited_ = code;
    cv_.notify_all();
  }
  // Returns nothing if no exit happened within `limit`; a limit of zero checks without waiting.
  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return exited_.has_value(); });
    return exited_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<int> exited_;
};

// The answer of one command, shared with the reply callback so it stays alive even if call() stops
// waiting first. `done` is atomic so a test can read it without taking the mutex.
struct Answered {
  std::atomic<bool> done{false};
  bool ok = false;
  json::value value;
  std::mutex m;
  std::condition_variable cv;
};

class SelfUpdate : public ::testing::Test {
 protected:
  // The running launcher: a copy in a folder of its own.
  fs::path folder() const { return dir.path() / "bin"; }
  fs::path launcher() const { return folder() / "marrowgate-launcher"; }

  // Tests may still change `config` after this and before start(), which copies it into the core's
  // configuration. Mode 0755 keeps the old launcher executable as a real install would be.
  void SetUp() override {
    fs::create_directories(folder());
    write_file(launcher(), kOldLauncher);
    fs::permissions(launcher(), fs::perms(0755));
    config.settings.endpoints = {site.url() + "/launcher/latest.json"};
    config.settings.pubkey = key.encoded();
    config.executable = launcher();
  }

  // The core is destroyed before the runtime whose executor it was given.
  void TearDown() override {
    if (core) {
      core.reset();
      runtime.reset();
    }
  }

  // The hour-long fallback and keep-alive periods keep those timers from firing during a test;
  // setup_core must succeed before commands can be sent.
  Core& start() {
    CoreConfig t;
    t.window_fallback = std::chrono::hours(1);
    t.keep_alive_period = std::chrono::hours(1);
    t.self_update = config;
    ::setenv("MARROWGATE_SITE", "http://127.0.0.1:9", 1);
    runtime = std::make_unique<Runtime>(2, 2);
    core = std::make_unique<Core>(app, runtime->executor(), t);
    EXPECT_TRUE(core->setup_core());
    return *core;
  }

  // The callback holds a shared pointer to the record, so a late answer writes into live memory;
  // `handled` is false when no command of that name exists.
  std::shared_ptr<Answered> send(std::string_view name) {
    auto a = std::make_shared<Answered>();
    bool handled = core->invoke_handler(name, {}, [a](bool ok, json::value v) {
      std::lock_guard lock(a->m);
      a->ok = ok;
      a->value = std::move(v);
      a->done = true;
      a->cv.notify_all();
    });
    EXPECT_TRUE(handled) << name;
    return a;
  }

  // The answer of a command that must answer.
  std::pair<bool, json::value> call(std::string_view name) {
    auto a = send(name);
    std::unique_lock lock(a->m);
    if (!a->cv.wait_for(lock, std::chrono::seconds(30), [&] { return a->done.load(); })) {
      ADD_FAILURE() << name << " never answered";
      return {false, nullptr};
    }
    return {a->ok, a->value};
  }

  // Where the feed says the launcher `version` is.
  static std::string download_path(std::string_view version) {
    return fmt::format("/launcher/{}/marrowgate-launcher", version);
  }

  // Publishes `version` in the feed with the launcher `content` and its signature.
  void publish(std::string version, std::string content, std::string signature) {
    json::object entry{{"url", site.url() + download_path(version)}, {"signature", signature}};
    json::object feed{{"version", version},
                      {"notes", "Faster patching."},
                      {"published", "2026-12-01T12:00:00Z"},
                      {"platforms", json::object{{std::string(feed_platform()), entry}}}};
    site.route("GET", "/launcher/latest.json", FakeReply::json(json::serialize(feed)));
    site.route("GET", download_path(version), FakeReply{.status = 200, .body = std::move(content)});
  }

  // A signature as the publishing command makes it, for `version`.
  std::string sign_as(std::string_view content, std::string_view version) {
    return key.sign(content, false, fmt::format("version:{} file:marrowgate-launcher", version));
  }

  // Files beside the launcher other than the launcher itself (left-over temporary files).
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path() != launcher()) names.push_back(e.path().filename().string());
    return names;
  }

  static constexpr std::string_view kOldLauncher = "old launcher";
  TempDir dir;
  FakeSite site;
  SigningKey key;
  SelfUpdateConfig config;
  ExitWatchApp app{dir.path() / "data"};
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Core> core;
};

// The running launcher's version sits at or above 0.1.2 and below 0.1.3: equal, older, a
// pre-release of 0.1.2 and 0.1.2 with build metadata are not offered. Where nothing is offered,
// install answers success with null and downloads nothing; offered cases are never installed, so
// the download count stays zero.
TEST_F(SelfUpdate, OffersOnlyAStrictlyNewerVersion) {
  const std::string release = "#!/bin/sh\n";
  publish("0.1.2", release, key.sign(release));
  start();
  struct Case {
    const char* version;
    json::value offered;
  };
  const Case cases[] = {
      {"0.1.2", nullptr},         {"0.1.1", nullptr}, {"0.1.2-rc.1", nullptr},
      {"0.1.2+build.5", nullptr}, {"0.1.3", "0.1.3"}, {"0.2.0-beta", "0.2.0-beta"},
      {"1.0.0", "1.0.0"},
  };
  std::size_t downloads = 0;
  for (const auto& c : cases) {
    publish(c.version, release, sign_as(release, c.version));
    auto [ok, value] = call("launcher_update");
    EXPECT_TRUE(ok) << c.version;
    EXPECT_EQ(value, c.offered) << c.version;
    if (c.offered.is_null()) {
      auto [install_ok, install_value] = call("launcher_install");
      EXPECT_TRUE(install_ok) << c.version;
      EXPECT_TRUE(install_value.is_null()) << c.version;
    }
    downloads += site.count("GET", download_path(c.version));
  }
  EXPECT_EQ(downloads, 0u);
  EXPECT_EQ(read_text(launcher()), kOldLauncher);
  EXPECT_FALSE(app.wait_for_exit(std::chrono::seconds(0)));
}

TEST_F(SelfUpdate, AFeedThatCannotBeReadIsNullOrOffline) {
  start();
  // Each reply makes the feed unreadable in a different way: a dropped connection, an error
  // status, truncated JSON and an invalid version.
  const FakeReply replies[] = {
      FakeReply{.close_without_answer = true},
      FakeReply::json(R"({"error":"gone"})", 404),
      FakeReply::json("{\"version\":"),
      FakeReply::json(R"({"version":"latest"})"),
  };
  for (const auto& reply : replies) {
    site.route("GET", "/launcher/latest.json", reply);
    auto [ok, value] = call("launcher_update");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(value.is_null()) << value;
    auto [install_ok, install_value] = call("launcher_install");
    // When the feed cannot be read, install fails with the answer `offline` while update reports
    // no offer.
    EXPECT_FALSE(install_ok);
    EXPECT_EQ(install_value, "offline");
  }
}

TEST_F(SelfUpdate, AnUnreachableFeedIsNullOrOffline) {
  // A port that was just free: nothing listens there.
  std::string gone;
  {
    FakeSite closed;
    gone = closed.url();
  }
  config.settings.endpoints = {gone + "/launcher/latest.json"};
  start();
  auto [ok, value] = call("launcher_update");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  auto [install_ok, install_value] = call("launcher_install");
  EXPECT_FALSE(install_ok);
  EXPECT_EQ(install_value, "offline");
}

// An invalid public key stops the updater from being built, so the feed is never requested and
// install reports the key error.
TEST_F(SelfUpdate, AnUpdaterThatCannotBeBuiltIsNullOrItsError) {
  config.settings.pubkey = "bm90IGEga2V5";
  start();
  publish("0.2.0", "x", "y");
  auto [ok, value] = call("launcher_update");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  auto [install_ok, install_value] = call("launcher_install");
  EXPECT_FALSE(install_ok);
  ASSERT_TRUE(install_value.is_string());
  EXPECT_TRUE(install_value.get_string().starts_with("the updater's key is invalid"))
      << install_value;
  EXPECT_EQ(site.count("GET", "/launcher/latest.json"), 0u);
}

// Each case fails at a different stage, first the download, then the signature, then the signature
// file itself; in every case the old launcher must stay and no temporary file may be left.
TEST_F(SelfUpdate, RefusedOrUnverifiedDownloadsLeaveTheLauncherAlone) {
  const std::string release = "#!/bin/sh\necho new\n";
  SigningKey other;
  start();
  struct Case {
    const char* what;
    std::string content;
    std::string signature;
    std::optional<FakeReply> download;
    std::string answer_prefix;
  };
  const Case cases[] = {
      {"refused download", release, key.sign(release), FakeReply{.status = 404, .body = "no"},
       "Download request failed with status: 404 Not Found"},
      {"server error", release, key.sign(release), FakeReply{.status = 503},
       "Download request failed with status: 503 Service Unavailable"},
      {"signed by another key", release, other.sign(release), std::nullopt,
       "the launcher 0.2.0 failed its signature check: the signature was made by another key"},
      {"tampered executable", release + "rm -rf ~\n", key.sign(release), std::nullopt,
       "the launcher 0.2.0 failed its signature check: the signature does not match the file"},
      {"tampered legacy signature", release + "x", key.sign(release, true), std::nullopt,
       "the launcher 0.2.0 failed its signature check: the signature does not match the file"},
      {"not a signature", release, "hello", std::nullopt,
       "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    publish("0.2.0", c.content, c.signature);
    // Replaces the download route that publish() has just set, to make the download itself fail.
    if (c.download) site.route("GET", download_path("0.2.0"), *c.download);
    auto [ok, value] = call("launcher_install");
    EXPECT_FALSE(ok) << c.what;
    ASSERT_TRUE(value.is_string()) << c.what;
    EXPECT_TRUE(value.get_string().starts_with(c.answer_prefix)) << c.what << ": " << value;
    EXPECT_EQ(read_text(launcher()), kOldLauncher) << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
  EXPECT_FALSE(app.wait_for_exit(std::chrono::seconds(0)));
}

// The trusted comment must name exactly one version equal to the offered one and the launcher's
// file name. These checks fail before the download, while the relabelled comment passes them and
// is caught only by signature verification after the download.
TEST_F(SelfUpdate, TheSignatureMustNameTheOfferedVersionAndFile) {
  // An older launcher, validly signed for what it is.
  const std::string old_release = "#!/bin/sh\necho 0.1.1\n";
  const std::string old_signature = sign_as(old_release, "0.1.1");
  // Its signature file with the trusted comment rewritten to name the offered version.
  std::string relabelled = old_signature;
  // 13 is the length of `version:0.1.1`, so exactly that text is swapped for the offered version.
  relabelled.replace(relabelled.find("version:0.1.1"), 13, "version:0.2.0");
  start();
  struct Case {
    const char* what;
    std::string signature;
    std::string answer;
  };
  const Case cases[] = {
      {"an older launcher offered as newer", old_signature,
       "the launcher 0.2.0 is refused: its signature is for version 0.1.1, not 0.2.0"},
      {"no version", key.sign(old_release, false, "timestamp:1\tfile:marrowgate-launcher"),
       "the launcher 0.2.0 is refused: its signature names no single version (trusted comment "
       "`timestamp:1\tfile:marrowgate-launcher`)"},
      {"two versions", key.sign(old_release, false, "version:0.2.0 version:0.1.1 file:x"),
       "the launcher 0.2.0 is refused: its signature names no single version (trusted comment "
       "`version:0.2.0 version:0.1.1 file:x`)"},
      {"another file", key.sign(old_release, false, "version:0.2.0\tfile:marrowgate-launcher-arm"),
       "the launcher 0.2.0 is refused: its signature is for the file marrowgate-launcher-arm, not "
       "marrowgate-launcher"},
      {"a trusted comment that was not signed", relabelled,
       "the launcher 0.2.0 failed its signature check: the trusted comment of the signature does "
       "not verify"},
  };
  for (const auto& c : cases) {
    publish("0.2.0", old_release, c.signature);
    EXPECT_EQ(call("launcher_update").second, "0.2.0") << c.what;
    auto [ok, value] = call("launcher_install");
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(value, json::value(c.answer)) << c.what;
    EXPECT_EQ(read_text(launcher()), kOldLauncher) << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
  // Only the relabelled signature got as far as the download.
  EXPECT_EQ(site.count("GET", download_path("0.2.0")), 1u);
  EXPECT_FALSE(app.wait_for_exit(std::chrono::seconds(0)));
}

// The small release is 10 bytes and the large one 111, so only the large one exceeds the 64-byte
// download cap; a feed with 5000 characters of notes exceeds the 4096-byte feed cap.
TEST_F(SelfUpdate, FeedAndDownloadAreCapped) {
  config.max_feed_size = 4096;
  config.max_download_size = 64;
  start();
  const std::string small = "#!/bin/sh\n";
  const std::string large = small + std::string(100, '#') + "\n";
  // A feed within the limit offers; one above it is as unreadable as a broken one.
  publish("0.2.0", small, sign_as(small, "0.2.0"));
  EXPECT_EQ(call("launcher_update").second, "0.2.0");
  json::object entry{{"url", site.url() + download_path("0.2.0")},
                     {"signature", sign_as(small, "0.2.0")}};
  json::object feed{{"version", "0.2.0"},
                    {"notes", std::string(5000, 'n')},
                    {"platforms", json::object{{std::string(feed_platform()), entry}}}};
  site.route("GET", "/launcher/latest.json", FakeReply::json(json::serialize(feed)));
  // A feed over its cap is handled like an unreadable one: no offer, and install answers
  // `offline`.
  EXPECT_TRUE(call("launcher_update").second.is_null());
  EXPECT_EQ(call("launcher_install"), (std::pair<bool, json::value>(false, "offline")));

  publish("0.2.0", large, sign_as(large, "0.2.0"));
  auto [ok, value] = call("launcher_install");
  EXPECT_FALSE(ok);
  ASSERT_TRUE(value.is_string());
  EXPECT_NE(value.get_string().find("the reply is larger than 64 bytes"), json::string::npos)
      << value;
  EXPECT_EQ(read_text(launcher()), kOldLauncher);
  EXPECT_TRUE(strays().empty());
}

// With a regular file as the folder, creating the temporary file fails with ENOTDIR, which holds
// even when running as root.
TEST_F(SelfUpdate, AFolderThatCannotBeWrittenChangesNothing) {
  const std::string release = "#!/bin/sh\n";
  // A file where the launcher's folder should be: no temporary file can be made there, for root
  // as well.
  write_file(dir.path() / "file", "");
  config.executable = dir.path() / "file" / "marrowgate-launcher";
  start();
  publish("0.2.0", release, key.sign(release));
  auto [ok, value] = call("launcher_install");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, json::value(fmt::format("cannot write the new launcher to {}: Not a directory",
                                           (dir.path() / "file").string())));
  EXPECT_FALSE(app.wait_for_exit(std::chrono::seconds(0)));

  if (::geteuid() != 0) {
    // A folder without write permission (root would write there regardless).
    fs::permissions(folder(), fs::perms(0555));
    auto [ro_ok, ro_value] = call("launcher_install");
    fs::permissions(folder(), fs::perms(0755));
    EXPECT_FALSE(ro_ok);
    EXPECT_EQ(ro_value,
              json::value(fmt::format("cannot write the new launcher to {}: Permission denied",
                                      folder().string())));
    EXPECT_EQ(read_text(launcher()), kOldLauncher);
    EXPECT_TRUE(strays().empty());
  }
}

// Renaming a file over a non-empty folder fails; the temporary file written beside the target must
// be deleted and the folder left as it was.
TEST(Relaunch, AFailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A folder (not empty) in the executable's place cannot be replaced by a file.
  fs::path target = dir.path() / "launcher";
  fs::create_directories(target / "inside");
  auto r = replace_executable(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with(fmt::format("cannot replace {}: ", target.string())))
      << r.error().full();
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{target});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// A process the test ends when it chooses: the old launcher, as far as the restart can tell.
class Sleeper {
 public:
  // Starts `sleep 600`, found through PATH, as a process that stays alive until end() is called.
  Sleeper() {
    const char* argv[] = {"sleep", "600", nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  ~Sleeper() { end(); }
  pid_t pid() const { return pid_; }
  // Kills the process and reaps it with waitpid so no zombie keeps its id; clearing `pid_` makes
  // repeated calls, including the one in the destructor, do nothing.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    ended_ = pid_;
    pid_ = 0;
  }
  // The id it had, once ended.
  pid_t ended() const { return ended_; }

 private:
  pid_t pid_ = 0;
  pid_t ended_ = 0;
};

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(SelfUpdate, AGoodReleaseReplacesTheLauncherAndStartsItOnceTheOldOneHasEnded) {
  // The new launcher is a stand-in that notes where it runs and with what.
  const fs::path note = dir.path() / "started";
  const std::string release =
      fmt::format("#!/bin/sh\necho \"$0 $#\" > '{}.tmp' && mv '{}.tmp' '{}'\n", note.string(),
                  note.string(), note.string());
  Sleeper old_launcher;
  // The old launcher is played by a process the test ends itself, so the restart can be checked to
  // wait for it.
  config.restart_after = old_launcher.pid();
  start();
  publish("0.2.0", release, key.sign(release));

  // send, not call: a successful install ends the application and never answers.
  auto answer = send("launcher_install");
  ASSERT_EQ(app.wait_for_exit(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_EQ(read_text(launcher()), release);
  EXPECT_TRUE((fs::status(launcher()).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(strays().empty());
  // The new launcher waits for the old one to end.
  EXPECT_FALSE(fs::exists(note));

  old_launcher.end();
  ASSERT_TRUE(wait_for_file(note, std::chrono::seconds(30)));
  EXPECT_EQ(read_text(note), launcher().string() + " 0\n");
  // A successful install never answers: the launcher is ending.
  EXPECT_FALSE(answer->done.load());
}

// An already ended and reaped process means an immediate start. A missing executable is reported
// at once, even though the awaited process, this test itself, is still running.
TEST(Relaunch, StartsAtOnceWhenTheAwaitedProcessIsGone) {
  TempDir dir;
  fs::path note = dir.path() / "started";
  fs::path standin = dir.path() / "standin";
  write_file(standin, fmt::format("#!/bin/sh\necho ok > '{}.tmp' && mv '{}.tmp' '{}'\n",
                                  note.string(), note.string(), note.string()));
  fs::permissions(standin, fs::perms(0755));
  Sleeper gone;
  gone.end();
  ASSERT_TRUE(start_after_exit(standin, gone.ended()));
  EXPECT_TRUE(wait_for_file(note, std::chrono::seconds(30)));

  auto missing = start_after_exit(dir.path() / "nothing", ::getpid());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), fmt::format("cannot start {}: No such file or directory",
                                                (dir.path() / "nothing").string()));
}

}  // namespace
}  // namespace mg::launcher

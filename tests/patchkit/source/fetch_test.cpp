/*
 * Exercises reading objects from a patch source. patch_source_new turns the base text into an HTTP
 * source or a local folder. fetch_object, driven to completion by block_on, reads one object under
 * FetchSettings and a size cap. Against a FakeSite the tests pin retry counts, error wording, size
 * caps, the headers sent, aborting during a wait between attempts, and fetch_manifest's check of a
 * manifest against the hash and size its Release names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/patch_source.hpp"
#include "mg/patchkit/patcher.hpp"
#include "support/fake_site.hpp"

namespace mg::patchkit {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeSite;

// A 1ms first wait keeps the five-attempt cases quick; the abort test raises it to an hour.
FetchSettings fast() {
  FetchSettings s;
  s.first_wait = 1ms;
  s.connect_timeout = 2000ms;
  s.total_timeout = 5000ms;
  return s;
}

// Runs a fetch on a runtime and waits for it.
Result<std::string> fetch(Runtime& rt, const PatchSource& src, std::string path,
                          FetchSettings s = fast(), std::uint64_t max_size = SMALL_OBJECT_LIMIT) {
  // block_on runs the fetch on the runtime's executor and hands back its Result. The default cap
  // SMALL_OBJECT_LIMIT shows up later as 1048576 bytes.
  return block_on(rt.executor(), fetch_object(src, std::move(path), s, max_size));
}

TEST(PatchSource, BaseTextChoosesTheKind) {
  Runtime rt(1);
  auto a = MUST(patch_source_new(rt.executor(), "http://h/patch//", std::nullopt));
  EXPECT_EQ(std::get<HttpSource>(a).base, "http://h/patch");
  auto b = MUST(patch_source_new(rt.executor(), "HTTPS://h/patch/", "t"));
  EXPECT_EQ(std::get<LocalSource>(b).dir, "HTTPS://h/patch/");
  auto c = MUST(patch_source_new(rt.executor(), "D:\\Games/patch", "t"));
  EXPECT_EQ(std::get<LocalSource>(c).dir, "D:\\Games/patch");
}

TEST(PatchSource, HttpFetchRetriesEveryFailureFiveTimes) {
  FakeSite site;
  Runtime rt(2);
  auto src = MUST(patch_source_new(rt.executor(), site.url() + "/patch/", std::nullopt, fast()));
  // A 404 is retried like any other failure until five attempts are used up. With no token, no
  // Authorization header goes out.
  site.route("GET", "/patch/latest.json", FakeReply{.status = 404, .body = "nope"});
  auto r = fetch(rt, src, "latest.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "latest.json: HTTP 404 Not Found");
  EXPECT_EQ(site.count("GET", "/patch/latest.json"), 5u);
  EXPECT_EQ(site.requests().front().header("Authorization"), nullptr);

  site.route("GET", "/patch/x", FakeReply{.status = 401});
  EXPECT_NE(fetch(rt, src, "x").error().full().find("HTTP 401"), std::string::npos);
  site.route("GET", "/patch/y", FakeReply{.status = 599});
  // A status with no known reason phrase still gets a placeholder in the message.
  EXPECT_EQ(fetch(rt, src, "y").error().full(), "y: HTTP 599 <unknown status code>");

  std::atomic<int> calls{0};
  // The route answers 503 twice, then 200, so the third attempt returns the body and calls ends at
  // 3.
  site.route("GET", "/patch/flaky", [&](const FakeRequest&) {
    return ++calls <= 2 ? FakeReply{.status = 503} : FakeReply{.status = 200, .body = "body"};
  });
  EXPECT_EQ(MUST(fetch(rt, src, "flaky")), "body");
  EXPECT_EQ(calls, 3);

  site.route("GET", "/patch/empty", FakeReply{.status = 200});
  EXPECT_EQ(MUST(fetch(rt, src, "empty")), "");
  // truncate_at ends the body after 4 of its 10 bytes. The failure is retried five times and
  // reported as a send error.
  site.route("GET", "/patch/cut", FakeReply{.status = 200, .body = "0123456789", .truncate_at = 4});
  auto cut = fetch(rt, src, "cut");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(site.count("GET", "/patch/cut"), 5u);
  // The server was reached: a body that breaks off is no missing connection.
  EXPECT_EQ(cut.error().full().find("cannot reach"), std::string::npos) << cut.error().full();
  EXPECT_TRUE(cut.error().full().starts_with("error sending request for url ("))
      << cut.error().full();
}

TEST(PatchSource, BodiesAreCappedAndTheFailureNamesTheObject) {
  FakeSite site;
  Runtime rt(2);
  auto src = MUST(patch_source_new(rt.executor(), site.url() + "/patch", std::nullopt, fast()));
  site.route("GET", "/patch/endless", FakeReply{.status = 200, .endless = true});
  site.route("GET", "/patch/announced", FakeReply{.status = 200, .body = std::string(5000, 'a')});
  site.route("GET", "/patch/fits", FakeReply{.status = 200, .body = std::string(1000, 'a')});
  // "endless" never ends its body and "announced" sends 5000 bytes. Both exceed 1000, and the
  // over-cap reply is retried like any failure, five requests each.
  for (const char* path : {"endless", "announced"}) {
    auto r = fetch(rt, src, path, fast(), 1000);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().full(), std::string(path) + " is longer than the 1000 bytes expected");
    EXPECT_EQ(site.count("GET", std::string("/patch/") + path), 5u);
  }
  // A body of exactly 1000 bytes fits a cap of 1000, so the limit includes its own value.
  EXPECT_EQ(MUST(fetch(rt, src, "fits", fast(), 1000)).size(), 1000u);
  // Small records have a fixed cap.
  auto latest = fetch(rt, src, "endless");
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().full(), "endless is longer than the 1048576 bytes expected");

  // A local folder: files over the cap and anything but a regular file are refused unread.
  auto dir = std::filesystem::temp_directory_path() / "mg-local-capped";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "big") << std::string(1001, 'b');
  // Opening a FIFO for reading blocks until a writer appears. This row therefore passes only if
  // the source refuses it by file type instead of reading it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto local = MUST(patch_source_new(rt.executor(), dir.string(), std::nullopt));
  EXPECT_EQ(fetch(rt, local, "big", fast(), 1000).error().full(),
            "big is longer than the 1000 bytes expected");
  EXPECT_EQ(fetch(rt, local, "fifo", fast(), 1000).error().full(),
            "cannot read fifo: not a regular file");
  std::filesystem::remove_all(dir);
}

TEST(PatchSource, TokenGoesWithEveryRequest) {
  FakeSite site;
  Runtime rt(2);
  site.route("GET", "/patch/a", FakeReply{.status = 200, .body = "A"});
  auto src = MUST(patch_source_new(rt.executor(), site.url() + "/patch", "tok", fast()));
  EXPECT_EQ(MUST(fetch(rt, src, "a")), "A");
  auto req = site.requests("GET", "/patch/a").front();
  ASSERT_NE(req.header("Authorization"), nullptr);
  EXPECT_EQ(*req.header("Authorization"), "Bearer tok");
  ASSERT_NE(req.header("User-Agent"), nullptr);
  EXPECT_EQ(*req.header("User-Agent"), "marrowgate-patch/0.1.0");
}

TEST(PatchSource, UnreachableServerReadsAsCannotReach) {
  std::string url;
  {
    // The site is dropped at the end of the block, leaving url naming a server that is gone.
    FakeSite gone;
    url = gone.url();
  }
  Runtime rt(2);
  auto src = MUST(patch_source_new(rt.executor(), url + "/patch", std::nullopt, fast()));
  auto r = fetch(rt, src, "latest.json");
  ASSERT_FALSE(r.ok());
  // message() holds the short text that names the object, while full() also carries the underlying
  // send error.
  EXPECT_EQ(r.error().message(), "cannot reach the patch server (latest.json)");
  EXPECT_NE(r.error().full().find("error sending request"), std::string::npos);
}

TEST(PatchSource, LocalFolder) {
  Runtime rt(2);
  auto dir = std::filesystem::temp_directory_path() / "mg-local-source";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "chunks/ab");
  std::ofstream(dir / "chunks/ab/abcd.zst") << "zzz";
  // A local source ignores the token and reads objects by their relative path under the folder.
  auto src = MUST(patch_source_new(rt.executor(), dir.string(), "ignored"));
  EXPECT_EQ(MUST(fetch(rt, src, "chunks/ab/abcd.zst")), "zzz");
  auto r = fetch(rt, src, "latest.json");
  ASSERT_FALSE(r.ok());
  // A missing file reports the system's error text after the object name.
  EXPECT_EQ(r.error().full(), "cannot read latest.json: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(PatchSource, AbortDuringAWaitStopsAtOnce) {
  FakeSite site;
  Runtime rt(2);
  site.route("GET", "/patch/latest.json", FakeReply{.status = 500});
  FetchSettings slow = fast();
  slow.first_wait = 1h;
  auto src = MUST(patch_source_new(rt.executor(), site.url() + "/patch", std::nullopt, slow));
  // spawn returns a handle that can abort the task. The fetch result is thrown away, since only
  // the request count matters.
  auto h = spawn(rt.executor(), [](const PatchSource& src, FetchSettings s) -> Task<void> {
    (void)co_await fetch_object(src, "latest.json", s);
  }(src, slow));
  // The first attempt has been answered; the fetch now waits an hour before the next.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // Polling up to 60s makes a slow start fail the ASSERT instead of hanging the test.
  while (site.count("GET", "/patch/latest.json") == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(site.count("GET", "/patch/latest.json"), 1u);
  // After abort and wait the task is over. The 50ms sleep gives any stray retry time to show up in
  // the count, which must stay at 1.
  h.abort();
  h.wait();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(site.count("GET", "/patch/latest.json"), 1u);
}

TEST(PatchSource, ManifestIsTrustedByItsHash) {
  FakeSite site;
  Runtime rt(2);
  std::string manifest =
      R"({"version":"1","build":1,"chunking":[16,64,256],"files":[{"path":"a.txt","size":1,)"
      R"("hash":"00","chunks":[["ab",1,1]]}]})";
  std::string unsafe = R"({"version":"1","build":1,"chunking":[16,64,256],"files":[)"
                       R"({"path":"../evil","size":0,"hash":"00","chunks":[]}]})";
  // Each manifest is routed under its own hash, the name fetch_manifest requests it by.
  std::string h = hash_bytes(manifest), hu = hash_bytes(unsafe);
  site.route("GET", "/patch/manifests/" + h + ".json", FakeReply{.status = 200, .body = manifest});
  site.route("GET", "/patch/manifests/" + hu + ".json", FakeReply{.status = 200, .body = unsafe});
  Patcher p;
  p.source = MUST(patch_source_new(rt.executor(), site.url() + "/patch", std::nullopt, fast()));
  p.fetch = fast();
  auto run = [&](std::string hash) {
    Release r;
    r.manifest = std::move(hash);
    r.manifest_size = hash == hu ? unsafe.size() : manifest.size();
    return block_on(rt.executor(), fetch_manifest(p, r));
  };
  auto good = run(h);
  ASSERT_TRUE(good.ok()) << good.error().full();
  EXPECT_EQ(good->files.at(0).path, "a.txt");
  std::string upper = h;
  for (auto& c : upper)
    c = char(std::toupper(c));
  site.route("GET", "/patch/manifests/" + upper + ".json",
             FakeReply{.status = 200, .body = manifest});
  // The uppercase name serves the same bytes but is refused, so the hash must match the release
  // text exactly, case included.
  EXPECT_EQ(run(upper).error().full(), "the manifest does not match its release");
  // The unsafe manifest matches its hash but fails validation, and its error still names
  // "../evil".
  auto refused = run(hu);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().full().find("../evil"), std::string::npos) << refused.error().full();
  // The release gives the manifest's length: a longer reply is cut off, as a manifest that does
  // not match.
  site.route("GET", "/patch/manifests/" + h + ".json",
             FakeReply{.status = 200, .body = manifest + std::string(100, ' ')});
  EXPECT_EQ(run(h).error().full(), "the manifest does not match its release");
}

}  // namespace
}  // namespace mg::patchkit

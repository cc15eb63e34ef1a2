// The test patch server, read through the launcher's own patch client: what it serves, how each
// fault shows to a client, and what it counts.
#include "support/patch_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "mg/patchkit/manifest.hpp"
#include "mg/patchkit/patch_source.hpp"
#include "mg/patchkit/patcher.hpp"
#include "support/random_bytes.hpp"

namespace mg::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = PatchFault::Kind;

// One attempt and a 1ms first wait, so each fault shows directly rather than being retried away.
// The timeouts bound any fetch that gets stuck.
patchkit::FetchSettings once() {
  patchkit::FetchSettings s;
  s.attempts = 1;
  s.first_wait = 1ms;
  s.connect_timeout = 2000ms;
  s.total_timeout = 5000ms;
  return s;
}

// Publishes a three-file tree as release "1.0" with build 10, then serves that release folder. It
// also lists every chunk object as a path relative to the folder, which is also its request path.
class PatchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path tree = publisher_.dir() / "tree";
    write_tree(tree, {{"game.bin", random_bytes(40000, 1)},
                      {"data/level.pak", random_bytes(30000, 2)},
                      {"readme.txt", "hello"}});
    release_ = MUST(publisher_.publish(tree, "v1", "1.0", 10));
    server_ = std::make_unique<PatchServer>(release_.dir);
    for (const auto& e : fs::recursive_directory_iterator(release_.dir / "chunks"))
      if (e.is_regular_file()) chunks_.push_back(e.path().lexically_relative(release_.dir));
    // Enough chunks that the random-fault test at a 0.5 rate is expected to see both faulted and
    // clean ones.
    ASSERT_GT(chunks_.size(), 20u);
  }

  // One client per server and settings, as the launcher keeps one per run.
  Result<std::string> fetch(const std::string& path, patchkit::FetchSettings s = once()) {
    // A new source is built only when the base or these settings change. Clearing source_key_
    // forces a new one. connect_timeout is not in the key, so settings that differ only there
    // share a client.
    std::string key = fmt::format("{} {} {} {}", server_->base(), s.attempts,
                                  s.total_timeout.count(), s.first_wait.count());
    if (key != source_key_) {
      source_ = MUST(patchkit::patch_source_new(rt_.executor(), server_->base(), {}, s));
      source_key_ = key;
    }
    return block_on(rt_.executor(), patchkit::fetch_object(*source_, path, s));
  }

  // A missing object fails the expectation but still returns an empty string.
  std::string object(const std::string& path) {
    std::ifstream in(release_.dir / path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Every chunk fetched once, answering the paths whose bytes came back other than stored.
  std::set<std::string> fetch_all_chunks() {
    std::set<std::string> wrong;
    for (const auto& c : chunks_) {
      auto got = fetch(c.generic_string());
      // A failed fetch counts as wrong, just like bytes that differ.
      if (!got || *got != object(c.generic_string())) wrong.insert(c.generic_string());
    }
    return wrong;
  }

  // Declared before source_, so it is destroyed after the source built on its executor.
  Runtime rt_{2};
  std::optional<patchkit::PatchSource> source_;
  std::string source_key_;
  TestPublisher publisher_;
  PublishedRelease release_;
  std::unique_ptr<PatchServer> server_;
  std::vector<fs::path> chunks_;
};

// The patcher walks the release: latest.json, then the manifest. Each chunk is then fetched once
// through the fixture's own client. The server counts per path and in total across both clients.
TEST_F(PatchServerTest, ServesAReleaseTheLauncherAcceptsAndCountsIt) {
  auto source = MUST(patchkit::patch_source_new(rt_.executor(), server_->base(), {}, once()));
  auto patcher =
      MUST(patchkit::patcher_new(source, publisher_.dir() / "install", publisher_.public_key()));
  patcher.fetch = once();
  auto release = MUST(block_on(rt_.executor(), patchkit::latest_release(patcher)));
  EXPECT_EQ(release.manifest, release_.manifest);
  EXPECT_EQ(release.version, "1.0");
  auto manifest = MUST(block_on(rt_.executor(), patchkit::fetch_manifest(patcher, release)));
  auto table = patchkit::unique_chunks(manifest);
  ASSERT_EQ(table.size(), chunks_.size());

  std::uint64_t chunk_bytes = 0;
  for (const auto& [hash, chunk] : table) {
    std::string path = patchkit::chunk_path(hash);
    EXPECT_EQ(MUST(fetch(path)), object(path));
    // One request per chunk, counted at the chunk's `z` bytes from the manifest.
    EXPECT_EQ(server_->served(path), (Served{1, chunk->z}));
    chunk_bytes += chunk->z;
  }
  EXPECT_EQ(chunk_bytes, release_.stored_bytes);
  Served all = server_->total();
  // The two extra requests are latest.json and the manifest.
  EXPECT_EQ(all.requests, table.size() + 2);
  EXPECT_EQ(all.bytes, chunk_bytes + object("latest.json").size() +
                           object(patchkit::manifest_path(release.manifest)).size());

  EXPECT_EQ(fetch("chunks/00/missing.zst").error().full(),
            "chunks/00/missing.zst: HTTP 404 Not Found");
  // reset_counts() empties both the total and the per-path map.
  server_->reset_counts();
  EXPECT_EQ(server_->total(), Served{});
  EXPECT_TRUE(server_->served().empty());
}

TEST_F(PatchServerTest, NoRequestReachesOutsideTheServedFolder) {
  // Sent by hand: a client library would squash the dot segments before sending.
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  // A single connection carries every request below, sent as HTTP/1.1 (version 11).
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->site().port()});
  for (std::string target : std::vector<std::string>{
           "/patch/../release.pub", "/patch/chunks/../../release.pub",
           "/patch/" + (publisher_.dir() / "release.pub").string(), "/patch/"}) {
    http::request<http::empty_body> req(http::verb::get, target, 11);
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 404u) << target;
    EXPECT_EQ(res.body().find(publisher_.public_key()), std::string::npos) << target;
  }
}

TEST_F(PatchServerTest, EachFaultShowsToTheClientAsItWould) {
  const std::string path = chunks_.front().generic_string();
  const std::string stored = object(path);
  struct Case {
    PatchFault fault;
    bool ok;            // the fetch answers bytes
    std::string error;  // part of the error when it does not
    std::uint64_t bytes;
  };
  // Integer division: for a 3001-byte object, truncated and close_in_body are expected to send
  // 1500 bytes.
  const std::uint64_t half = stored.size() / 2;
  // An empty error string matches any text, so the close_before_body and close_in_body rows check
  // only that the fetch fails.
  const Case cases[] = {
      {{.kind = Kind::status, .status = 503}, false, path + ": HTTP 503 Service Unavailable", 0},
      {{.kind = Kind::close_before_head}, false, "cannot reach the patch server (" + path + ")", 0},
      {{.kind = Kind::close_before_body}, false, "", 0},
      {{.kind = Kind::close_in_body}, false, "", half},
      {{.kind = Kind::truncated}, true, "", half},
      {{.kind = Kind::slow, .delay = 20ms}, true, "", stored.size()},
      {{.kind = Kind::corrupt}, true, "", stored.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault.kind));
    server_->fault(path, c.fault);
    // Resets the counts so that served(path) below reflects only this case's request.
    server_->reset_counts();
    // A fresh connection each time: curl itself asks again once when a reused connection closes
    // before answering.
    source_key_.clear();
    auto got = fetch(path);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().full());
    if (!c.ok) {
      EXPECT_NE(got.error().full().find(c.error), std::string::npos) << got.error().full();
    }
    // Exactly one request per case, failed or not, because once() allows a single attempt.
    EXPECT_EQ(server_->served(path), (Served{1, c.bytes}));
    if (!c.ok) continue;
    // Only fetches that returned bytes get here. truncated returns the first half with no error,
    // and corrupt returns the stored length with different bytes.
    switch (c.fault.kind) {
      case Kind::truncated:
        EXPECT_EQ(*got, stored.substr(0, half));
        break;
      case Kind::corrupt:
        EXPECT_EQ(got->size(), stored.size());
        EXPECT_NE(*got, stored);
        break;
      default:
        EXPECT_EQ(*got, stored);
    }
  }

  // A body slower than the client's limit fails the request.
  server_->fault(path, {.kind = Kind::slow, .delay = 3000ms});
  // A 3000ms delay against a 200ms total timeout.
  auto impatient = once();
  impatient.total_timeout = 200ms;
  EXPECT_FALSE(fetch(path, impatient).ok());

  server_->clear_faults();
  EXPECT_EQ(MUST(fetch(path)), stored);
}

TEST_F(PatchServerTest, FaultsLimitedToTheFirstRequestsLetRetriesThrough) {
  const std::string path = chunks_.back().generic_string();
  // `times` limits the fault to the first requests to that path. Two 500 replies plus the success
  // make 3 requests, and one broken body plus the retry makes 2.
  server_->fault(path, {.kind = Kind::status, .status = 500, .times = 2});
  server_->fault("latest.json", {.kind = Kind::close_in_body, .times = 1});
  auto patient = once();
  patient.attempts = 5;
  EXPECT_EQ(MUST(fetch(path, patient)), object(path));
  EXPECT_EQ(server_->served(path).requests, 3u);
  EXPECT_EQ(MUST(fetch("latest.json", patient)), object("latest.json"));
  EXPECT_EQ(server_->served("latest.json").requests, 2u);
  // Counting goes on past the limit: later requests stay intact.
  EXPECT_EQ(MUST(fetch(path)), object(path));
}

TEST_F(PatchServerTest, RandomFaultsFollowTheSeedNotTheOrderOfRequests) {
  const std::vector<PatchFault> kinds = {{.kind = Kind::corrupt, .times = 1},
                                         {.kind = Kind::status, .status = 502, .times = 1}};
  // Seed 7, a rate of 0.5, and each chosen fault limited to one request.
  server_->random_faults(7, 0.5, kinds);
  std::set<std::string> first = fetch_all_chunks();
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), chunks_.size());
  // Second requests are past the limit.
  EXPECT_TRUE(fetch_all_chunks().empty());
  // Objects outside the prefix are never hit.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(MUST(fetch("latest.json")), object("latest.json"));

  // The same seed on a fresh server, with the chunks asked for in the opposite order.
  server_ = std::make_unique<PatchServer>(release_.dir);
  // A fresh server with the same seed, queried in the reverse order, must pick the same chunks. So
  // the choice depends on the seed and the path, not on the order of requests.
  server_->random_faults(7, 0.5, kinds);
  std::reverse(chunks_.begin(), chunks_.end());
  EXPECT_EQ(fetch_all_chunks(), first);

  server_ = std::make_unique<PatchServer>(release_.dir);
  // A different seed is expected to choose a different set of chunks.
  server_->random_faults(8, 0.5, kinds);
  EXPECT_NE(fetch_all_chunks(), first);
}

TEST_F(PatchServerTest, ANewRootServesTheNewerRelease) {
  fs::path tree = publisher_.dir() / "tree2";
  write_tree(tree, {{"game.bin", random_bytes(1000, 9)}});
  PublishedRelease v2 = MUST(publisher_.publish(tree, "v2", "2.0", 20));
  // After switching the root, latest.json comes from the v2 folder, so the patcher sees build 20.
  server_->set_root(v2.dir);
  auto source = MUST(patchkit::patch_source_new(rt_.executor(), server_->base(), {}, once()));
  auto patcher =
      MUST(patchkit::patcher_new(source, publisher_.dir() / "install", publisher_.public_key()));
  auto release = MUST(block_on(rt_.executor(), patchkit::latest_release(patcher)));
  EXPECT_EQ(release.manifest, v2.manifest);
  EXPECT_EQ(release.build, 20u);
}

}  // namespace
}  // namespace mg::test

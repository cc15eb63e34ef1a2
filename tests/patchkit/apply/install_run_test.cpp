#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "mg/base/file.hpp"
#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/fastcdc.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/manifest.hpp"
#include "support/patch_server.hpp"

namespace mg::patchkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PatchFault;
using test::PatchServer;
using test::TestPublisher;
using Tree = std::map<std::string, std::string>;

constexpr Chunking kChunking{256, 1024, 4096};

std::vector<ChunkSpan> spans_of(const std::string& data) {
  static const FastCdc cutter = MUST(FastCdc::create(kChunking));
  return collect_chunk_spans(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), cutter);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(rng());
  return s;
}

FetchSettings fast_fetch() {
  FetchSettings s;
  s.first_wait = 1ms;
  s.connect_timeout = 2000ms;
  s.total_timeout = 5000ms;
  return s;
}

// Every chunk hash of a tree, cut as the publisher cuts it.
std::set<std::string> chunks_of(const Tree& tree, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    const std::string& data = tree.at(p);
    for (const auto& span : spans_of(data))
      out.insert(span.hash);
  }
  return out;
}

// The chunk objects requested since the counts were last reset, by hash.
std::set<std::string> requested_chunks(const PatchServer& server) {
  std::set<std::string> out;
  for (const auto& [path, served] : server.served()) {
    if (!path.starts_with("chunks/")) continue;
    auto name = path.substr(path.rfind('/') + 1);
    out.insert(name.substr(0, name.size() - 4));
  }
  return out;
}

// A published release tree per version, one patch server, an install folder and a runtime.
class InstallRun : public ::testing::Test {
 protected:
  InstallRun() : runtime_(2, 2), server_(publisher_.dir()) {
    install_ = publisher_.dir() / "install";
  }

  void publish(const Tree& tree, const std::string& version) {
    fs::path src = publisher_.dir() / ("tree-" + version);
    test::write_tree(src, tree);
    auto rel = publisher_.publish(src, "rel-" + version, version, ++build_, kChunking);
    ASSERT_TRUE(rel.ok()) << rel.error().full();
    server_.set_root(rel->dir);
  }

  Patcher patcher(unsigned parallel = PARALLEL_FETCHES) {
    auto source = MUST(patch_source_new(runtime_.executor(), server_.base(), std::nullopt));
    auto p = MUST(patcher_new(std::move(source), install_, publisher_.public_key()));
    p.fetch = fast_fetch();
    p.parallel = parallel;
    return p;
  }

  // Runs the install and records its reports. `on_report` may abort the run through `handle`.
  struct Outcome {
    std::optional<Status> status;  // nothing when the run was dropped
    std::vector<Progress> reports;
  };
  Outcome run(bool repair = false, std::function<bool(const Progress&)> abort_at = {},
              unsigned parallel = PARALLEL_FETCHES) {
    Patcher p = patcher(parallel);
    auto release = block_on(runtime_.executor(), latest_release(p));
    EXPECT_TRUE(release.ok()) << release.error().full();
    auto out = std::make_shared<Outcome>();
    auto handle = std::make_shared<TaskHandle>();
    std::mutex m;
    std::unique_lock lock(m);  // the handle is set before the first report can read it
    auto progress = std::make_shared<const std::function<void(Progress)>>(
        [out, handle, abort_at, &m](Progress pr) {
          out->reports.push_back(pr);
          if (abort_at && abort_at(pr)) {
            std::lock_guard l(m);
            handle->abort();
          }
        });
    *handle = spawn(runtime_.executor(),
                    [](const Patcher& p, const Release& r, ProgressFn fn, bool repair,
                       std::shared_ptr<Outcome> o) -> Task<void> {
                      o->status = co_await apply_release(p, r, std::move(fn), repair);
                    }(p, *release, progress, repair, out));
    lock.unlock();
    handle->wait();
    return std::move(*out);
  }

  Tree installed() { return test::read_tree(install_, {".marrowgate"}); }
  fs::path staging() { return install_ / ".marrowgate" / "staging"; }

  TestPublisher publisher_;
  Runtime runtime_;
  PatchServer server_;
  fs::path install_;
  std::uint64_t build_ = 0;
};

Tree base_tree() {
  return {{"game.bin", random_bytes(40000, 1)},
          {"data/maps/a.pck", random_bytes(30000, 2)},
          {"data/text.txt", std::string(20000, 'x').append("end")},
          {"empty.dat", ""}};
}

TEST_F(InstallRun, FreshInstallReportsEveryPhaseInOrder) {
  Tree tree = base_tree();
  publish(tree, "1.0");
  auto out = run();
  ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
  EXPECT_EQ(installed(), tree);

  // Checking grows file by file, then the download, verifying by size and installing by count.
  std::uint64_t total = 90003;
  std::vector<Progress> phases;
  for (const auto& p : out.reports)
    if (phases.empty() || phases.back().phase != p.phase) phases.push_back(p);
  ASSERT_EQ(phases.size(), 5u);
  EXPECT_EQ(phases[0], (Progress{Phase::checking, 0, total}));
  EXPECT_EQ(phases[1].phase, Phase::downloading);
  EXPECT_EQ(phases[1].done, 0u);
  EXPECT_EQ(phases[2], (Progress{Phase::verifying, 0, total}));
  EXPECT_EQ(phases[3], (Progress{Phase::installing, 0, 4}));
  EXPECT_EQ(out.reports.back(), (Progress{Phase::done, 1, 1}));
  std::vector<std::uint64_t> checking, installing, verifying;
  std::uint64_t downloaded = 0, last = 0;
  for (const auto& p : out.reports) {
    if (p.phase == Phase::checking) checking.push_back(p.done);
    if (p.phase == Phase::verifying) verifying.push_back(p.done);
    if (p.phase == Phase::installing) installing.push_back(p.done);
    if (p.phase == Phase::downloading) {
      EXPECT_GE(p.done, last);
      last = p.done;
      downloaded = p.total;
    }
  }
  // Files in manifest order (byte order of their paths).
  EXPECT_EQ(checking, (std::vector<std::uint64_t>{0, 30000, 50003, 50003, 90003}));
  EXPECT_EQ(verifying, checking);
  EXPECT_EQ(installing, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(last, downloaded);
  EXPECT_EQ(downloaded,
            server_.total().bytes - server_.served("latest.json").bytes -
                server_.served("manifests/" + MUST(read_state(install_)).manifest + ".json").bytes);

  auto state = read_state(install_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, "1.0");
  EXPECT_EQ(state->files.size(), 4u);
  EXPECT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(fs::is_empty(staging()));
  EXPECT_FALSE(fs::exists(install_ / ".marrowgate" / "trash"));
}

TEST_F(InstallRun, NothingToDoStillRewritesTheState) {
  publish(base_tree(), "1.0");
  ASSERT_TRUE(run().status->ok());
  server_.reset_counts();
  auto out = run();
  ASSERT_TRUE(out.status->ok());
  EXPECT_TRUE(requested_chunks(server_).empty());
  std::vector<Progress> tail(out.reports.end() - 4, out.reports.end());
  EXPECT_EQ(tail, (std::vector<Progress>{{Phase::downloading, 0, 0},
                                         {Phase::verifying, 0, 0},
                                         {Phase::installing, 0, 0},
                                         {Phase::done, 1, 1}}));
}

TEST_F(InstallRun, UpdateReusesOldChunksMovesAndDropsFiles) {
  Tree v1 = base_tree();
  v1["old.txt"] = "dropped in v2";
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  test::write_tree(install_, {{"mine.cfg", "the player's own"}});

  Tree v2 = v1;
  v2.erase("old.txt");
  // An insertion near the start shifts everything after it.
  v2["game.bin"] =
      v1["game.bin"].substr(0, 1000) + random_bytes(500, 9) + v1["game.bin"].substr(1000);
  v2["data/deep/new/a.pck"] = v1["data/maps/a.pck"];
  v2.erase("data/maps/a.pck");
  publish(v2, "2.0");
  server_.reset_counts();

  auto out = run();
  ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
  Tree expected = v2;
  expected["mine.cfg"] = "the player's own";
  EXPECT_EQ(installed(), expected);

  // Old versions of rebuilt files at the same path give their chunks; the moved file's chunks
  // come from nowhere local.
  std::set<std::string> need = chunks_of(v2, {"game.bin", "data/deep/new/a.pck"});
  std::set<std::string> local = chunks_of(v1, {"game.bin"});
  std::set<std::string> expected_requests;
  std::set_difference(need.begin(), need.end(), local.begin(), local.end(),
                      std::inserter(expected_requests, expected_requests.end()));
  EXPECT_EQ(requested_chunks(server_), expected_requests);
  EXPECT_LT(expected_requests.size(), need.size());
}

TEST_F(InstallRun, RepairRebuildsCorruptedAndDeletedFiles) {
  Tree tree = base_tree();
  publish(tree, "1.0");
  ASSERT_TRUE(run().status->ok());

  // Same size and the recorded time: only a repair hashes it.
  fs::path a = install_ / "data/maps/a.pck";
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  test::write_tree(install_, {{"data/maps/a.pck", random_bytes(30000, 77)}});
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  fs::remove(install_ / "game.bin");

  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed().at("game.bin"), tree["game.bin"]);
  EXPECT_NE(installed().at("data/maps/a.pck"), tree["data/maps/a.pck"]);

  ASSERT_TRUE(run(true).status->ok());
  EXPECT_EQ(installed(), tree);
}

TEST_F(InstallRun, JournalsResumeWithTheirLineEndingsAndStopAtGarbage) {
  Tree tree = {{"game.bin", random_bytes(20000, 5)}};
  publish(tree, "1.0");
  std::vector<std::string> chunks;
  {
    const std::string& d = tree["game.bin"];
    for (const auto& s : spans_of(d))
      chunks.push_back(s.hash);
  }
  ASSERT_GE(chunks.size(), 6u);
  // A staging copy already holding the whole file; the journal vouches for some chunks only.
  fs::create_directories(staging());
  test::write_tree(staging(), {{"game.bin", tree["game.bin"]}});
  std::string journal = chunks[0] + "\r\n" + chunks[1] + "\n" + "\xff\xfe\n" + chunks[2] + "\n";
  test::write_tree(staging(), {{"game.bin.journal", journal}});

  auto out = run();
  ASSERT_TRUE(out.status->ok()) << out.status->error().full();
  EXPECT_EQ(installed(), tree);
  std::set<std::string> expected(chunks.begin() + 2, chunks.end());
  EXPECT_EQ(requested_chunks(server_), expected);

  // A last line without its newline counts.
  server_.reset_counts();
  fs::remove(install_ / "game.bin");
  test::write_tree(staging(), {{"game.bin", tree["game.bin"]}});
  test::write_tree(staging(), {{"game.bin.journal", chunks[0] + "\n" + chunks[3]}});
  ASSERT_TRUE(run().status->ok());
  std::set<std::string> rest(chunks.begin(), chunks.end());
  rest.erase(chunks[0]);
  rest.erase(chunks[3]);
  EXPECT_EQ(requested_chunks(server_), rest);

  // A journal without its staging copy is deleted and the file built afresh.
  server_.reset_counts();
  fs::remove(install_ / "game.bin");
  test::write_tree(staging(), {{"game.bin.journal", chunks[0] + "\n"}});
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(requested_chunks(server_).size(), std::set(chunks.begin(), chunks.end()).size());
}

TEST_F(InstallRun, StagingFromAnOlderReleaseFailsVerificationThenIsRebuilt) {
  Tree v1 = {{"game.bin", random_bytes(20000, 5)}};
  publish(v1, "1.0");
  // An interrupted run of v1 left a complete journal.
  ASSERT_FALSE(
      run(false, [](const Progress& p) { return p.phase == Phase::verifying; }).status.has_value());
  // v2 shifts the same chunks to other offsets.
  Tree v2 = {{"game.bin", std::string("shift").append(v1["game.bin"])}};
  publish(v2, "2.0");
  auto out = run();
  ASSERT_FALSE(out.status->ok());
  EXPECT_EQ(out.status->error().full(), "game.bin came out wrong; try again");
  EXPECT_FALSE(fs::exists(staging() / "game.bin"));
  EXPECT_FALSE(fs::exists(staging() / "game.bin.journal"));
  EXPECT_FALSE(fs::exists(install_ / ".marrowgate" / "state.json"));

  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), v2);
}

TEST_F(InstallRun, BadChunksEndTheRunWithTheirOwnErrors) {
  Tree tree = {{"game.bin", random_bytes(8000, 3)}};
  publish(tree, "1.0");
  std::string hash = *chunks_of(tree, {"game.bin"}).begin();
  std::string object = chunk_path(hash);

  struct Case {
    PatchFault fault;
    std::string error;
    std::size_t requests;
  };
  std::vector<Case> cases = {
      {PatchFault{.kind = PatchFault::Kind::status, .status = 404}, object + ": HTTP 404 Not Found",
       5},
      {PatchFault{.kind = PatchFault::Kind::truncated}, "chunk " + hash + " is damaged: ", 1},
  };
  for (const auto& c : cases) {
    server_.clear_faults();
    server_.reset_counts();
    server_.fault(object, c.fault);
    auto out = run();
    ASSERT_TRUE(out.status && !out.status->ok());
    EXPECT_TRUE(out.status->error().full().starts_with(c.error)) << out.status->error().full();
    EXPECT_EQ(server_.served(object).requests, c.requests);
    EXPECT_FALSE(fs::exists(install_ / "game.bin"));
  }

  // A chunk object that decodes fine to other bytes: put another chunk's object in its place.
  server_.clear_faults();
  Tree other = {{"other.bin", random_bytes(300, 4)}};
  fs::path src = publisher_.dir() / "tree-other";
  test::write_tree(src, other);
  auto rel = MUST(publisher_.publish(src, "rel-other", "x", 99, kChunking));
  std::string other_hash = *chunks_of(other, {"other.bin"}).begin();
  fs::path served_root = publisher_.dir() / "rel-1.0";
  fs::copy_file(rel.dir / chunk_path(other_hash), served_root / object,
                fs::copy_options::overwrite_existing);
  auto out = run();
  ASSERT_TRUE(out.status && !out.status->ok());
  EXPECT_EQ(out.status->error().full(), "chunk " + hash + " does not match its hash");
}

TEST_F(InstallRun, ADestinationThatCannotBeMovedAsideStaysAndTheStateIsKept) {
  Tree v1 = base_tree();
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  std::string state_before = MUST(read_file(install_ / ".marrowgate" / "state.json"));
  Tree v2 = v1;
  v2["game.bin"] = random_bytes(40000, 8);
  publish(v2, "2.0");
  // The trash name is taken by a folder that cannot be deleted, so the rename fails.
  test::write_tree(install_ / ".marrowgate" / "trash" / "game.bin", {{"x", "x"}});

  auto out = run();
  ASSERT_TRUE(out.status && !out.status->ok());
  EXPECT_TRUE(
      out.status->error().full().starts_with("cannot replace game.bin (is the game still open?): "))
      << out.status->error().full();
  EXPECT_EQ(installed().at("game.bin"), v1["game.bin"]);
  EXPECT_EQ(MUST(read_file(install_ / ".marrowgate" / "state.json")), state_before);

  fs::remove_all(install_ / ".marrowgate" / "trash");
  server_.reset_counts();
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), v2);
  EXPECT_TRUE(requested_chunks(server_).empty());
}

TEST_F(InstallRun, DroppedFilesAreDeletedOnlyWhenTheOldStateListsThemSafely) {
  publish(base_tree(), "1.0");
  ASSERT_TRUE(run().status->ok());
  // An install state edited to name a file outside the folder.
  fs::path outside = publisher_.dir() / "outside.txt";
  test::write_tree(publisher_.dir(), {{"outside.txt", "keep"}});
  State state = *read_state(install_);
  state.files["../outside.txt"] = Stamp{4, 0, "x"};
  state.files["gone.txt"] = Stamp{1, 0, "x"};
  ASSERT_TRUE(write_state(install_, state).ok());
  test::write_tree(install_, {{"gone.txt", "g"}});

  ASSERT_TRUE(run().status->ok());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(install_ / "gone.txt"));
}

TEST_F(InstallRun, AbortAtEachWaitThenResumeFetchesOnlyWhatIsMissing) {
  Tree v1 = base_tree();
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  Tree v2 = v1;
  v2["game.bin"] =
      v1["game.bin"].substr(0, 20000) + random_bytes(3000, 11) + v1["game.bin"].substr(20000);
  v2["data/maps/a.pck"] = random_bytes(30000, 12);
  publish(v2, "2.0");
  std::string state_before = MUST(read_file(install_ / ".marrowgate" / "state.json"));

  using Stop = std::function<bool(const Progress&)>;
  std::vector<std::pair<std::string, Stop>> stops = {
      {"checking a file", [](const Progress& p) { return p.phase == Phase::checking; }},
      {"cutting an old file",
       [](const Progress& p) { return p.phase == Phase::checking && p.done == p.total; }},
      {"downloading",
       [n = 0](const Progress& p) mutable { return p.phase == Phase::downloading && ++n == 3; }},
      {"verifying", [](const Progress& p) { return p.phase == Phase::verifying; }},
  };
  // Chunks the journals vouch for are never fetched again.
  auto journaled = [&] {
    std::set<std::string> out;
    for (const auto& [name, text] : test::read_tree(staging())) {
      if (!name.ends_with(".journal")) continue;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
        out.insert(line);
    }
    return out;
  };
  for (auto& [where, stop] : stops) {
    auto before = journaled();
    server_.reset_counts();
    auto out = run(false, stop);
    EXPECT_FALSE(out.status.has_value()) << where;
    EXPECT_NE(out.reports.back().phase, Phase::done) << where;
    EXPECT_EQ(MUST(read_file(install_ / ".marrowgate" / "state.json")), state_before) << where;
    EXPECT_EQ(installed().at("game.bin"), v1["game.bin"]) << where;
    for (const auto& h : requested_chunks(server_))
      EXPECT_FALSE(before.contains(h)) << where;
  }
  auto before = journaled();
  EXPECT_FALSE(before.empty());
  server_.reset_counts();
  auto out = run();
  ASSERT_TRUE(out.status && out.status->ok());
  EXPECT_EQ(installed(), v2);
  // The verifying stop came after a complete download: nothing is left to fetch.
  EXPECT_TRUE(requested_chunks(server_).empty());

  // After the last verification an abort no longer stops the run.
  Tree v3 = v2;
  v3["empty.dat"] = "now something";
  publish(v3, "3.0");
  auto last = run(
      false, [](const Progress& p) { return p.phase == Phase::verifying && p.done == p.total; });
  ASSERT_TRUE(last.status && last.status->ok());
  EXPECT_EQ(last.reports.back(), (Progress{Phase::done, 1, 1}));
  EXPECT_EQ(installed(), v3);
}

TEST_F(InstallRun, AtMostTheParallelLimitOfFetchesAtOnce) {
  Tree tree = {{"game.bin", random_bytes(60000, 21)}};
  publish(tree, "1.0");
  server_.random_faults(1, 1.0, {PatchFault{.kind = PatchFault::Kind::slow, .delay = 30ms}});
  std::size_t before = server_.site().connections();
  ASSERT_TRUE(run(false, {}, 0).status->ok());
  EXPECT_EQ(server_.site().connections() - before, 1u);

  fs::remove_all(install_);
  before = server_.site().connections();
  ASSERT_TRUE(run(false, {}, 6).status->ok());
  std::size_t used = server_.site().connections() - before;
  EXPECT_GT(used, 1u);
  EXPECT_LE(used, 6u);
  EXPECT_EQ(installed(), tree);
}

}  // namespace
}  // namespace mg::patchkit

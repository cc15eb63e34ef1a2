#include "apply/install_run.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <latch>
#include <random>
#include <set>
#include <sstream>

#include "apply/descriptor.hpp"
#include "mg/base/file.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/fastcdc.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/manifest.hpp"
#include "patchtool.hpp"
#include "support/patch_server.hpp"
#include "support/random_bytes.hpp"

namespace mg::patchkit {
namespace {

using test::random_bytes;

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

// Paths and content hashes: what a failed comparison of trees prints.
std::map<std::string, std::string> digest(const Tree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [path, data] : tree)
    out[path] = hash_bytes(data).substr(0, 12);
  return out;
}

// A published release tree per version, one patch server, an install folder and a runtime.
class InstallRun : public ::testing::Test {
 protected:
  static constexpr unsigned kBlockingThreads = 2;

  InstallRun() : runtime_(2, kBlockingThreads), server_(publisher_.dir()) {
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

  // Runs the install and records its reports. The run is aborted at the first report that
  // `abort_at` is true for; `on_abort` is then called, once the abort has been asked for.
  struct Outcome {
    std::optional<Status> status;  // nothing when the run was dropped
    std::vector<Progress> reports;
  };
  Outcome run(bool repair = false, std::function<bool(const Progress&)> abort_at = {},
              unsigned parallel = PARALLEL_FETCHES, apply::Disk disk = apply::Disk::real(),
              std::function<void()> on_abort = {}) {
    Patcher p = patcher(parallel);
    auto release = block_on(runtime_.executor(), latest_release(p));
    EXPECT_TRUE(release.ok()) << release.error().full();
    auto out = std::make_shared<Outcome>();
    auto handle = std::make_shared<TaskHandle>();
    std::mutex m;
    std::unique_lock lock(m);  // the handle is set before the first report can read it
    auto progress = std::make_shared<const std::function<void(Progress)>>(
        [out, handle, abort_at, on_abort, &m](Progress pr) {
          out->reports.push_back(pr);
          if (abort_at && abort_at(pr)) {
            std::lock_guard l(m);
            handle->abort();
            if (on_abort) on_abort();
          }
        });
    *handle = spawn(runtime_.executor(),
                    [](const Patcher& p, const Release& r, ProgressFn fn, bool repair,
                       apply::Disk disk, std::shared_ptr<Outcome> o) -> Task<void> {
                      o->status = co_await apply::apply_release_with(p, r, std::move(fn), repair,
                                                                     std::move(disk));
                    }(p, *release, progress, repair, std::move(disk), out));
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
  // Files in manifest order (byte order of their paths); a slow staging repeats the last.
  while (checking.size() > 5 && checking.back() == total)
    checking.pop_back();
  EXPECT_EQ(checking, (std::vector<std::uint64_t>{0, 30000, 50003, 50003, 90003}));
  // Verifying grows by each file's size, in the order the copies were found right (a report may
  // be repeated while the copies are flushed).
  ASSERT_GE(verifying.size(), 2u);
  EXPECT_EQ(verifying.front(), 0u);
  EXPECT_EQ(verifying.back(), total);
  std::multiset<std::uint64_t> steps;
  for (std::size_t i = 1; i < verifying.size(); ++i) {
    ASSERT_GE(verifying[i], verifying[i - 1]);
    if (verifying[i] != verifying[i - 1]) steps.insert(verifying[i] - verifying[i - 1]);
  }
  EXPECT_EQ(steps, (std::multiset<std::uint64_t>{20003, 30000, 40000}));
  // The last is repeated while the state is written, should that take a while.
  while (installing.size() > 5 && installing.back() == 4)
    installing.pop_back();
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
  // A report repeated while a step without progress of its own goes on counts once.
  std::vector<Progress> reports;
  std::unique_copy(out.reports.begin(), out.reports.end(), std::back_inserter(reports));
  std::vector<Progress> tail(reports.end() - 4, reports.end());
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

TEST_F(InstallRun, AStepWithoutProgressOfItsOwnRepeatsTheLastReportWhileItLasts) {
  Tree v1 = base_tree();
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  Tree v2 = v1;
  v2["game.bin"] =
      v1["game.bin"].substr(0, 1000) + random_bytes(500, 9) + v1["game.bin"].substr(1000);
  publish(v2, "2.0");
  const Progress checked{Phase::checking, 90503, 90503};

  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted while it lasts" : "left to end");
    // The first chunk copied from the old game.bin is held until checking's last report has come
    // three times: without repeats it would wait out the limit.
    auto repeated = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = repeated->get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    apply::Disk slow = apply::Disk::real();
    slow.write_at = [released, held, timed_out](int fd, std::span<const std::uint8_t> data,
                                                std::uint64_t offset) -> Status {
      if (held->fetch_add(1) == 0 && released.wait_for(60s) != std::future_status::ready)
        *timed_out = true;
      return apply::write_all_at(fd, data, offset);
    };
    // Aborted, the copy is let go only once the abort has been asked for: the run then meets the
    // abort at the end of its wait for it, before anything else it would report.
    int seen = 0;
    auto release = [repeated] { repeated->set_value(); };
    auto out = run(
        false,
        [&](const Progress& p) {
          if (p != checked || ++seen != 3) return false;
          if (!abort) release();
          return abort;
        },
        PARALLEL_FETCHES, slow, release);
    EXPECT_FALSE(*timed_out);
    EXPECT_GE(held->load(), 1);
    // The repeats are checking's last report unchanged, and they stop with the step.
    auto first = std::find(out.reports.begin(), out.reports.end(), checked);
    ASSERT_NE(first, out.reports.end());
    auto after =
        std::find_if(first, out.reports.end(), [&](const Progress& p) { return p != checked; });
    EXPECT_GE(after - first, 3);
    if (abort) {
      EXPECT_FALSE(out.status.has_value());
      EXPECT_EQ(after, out.reports.end());
      EXPECT_EQ(installed(), v1);
    } else {
      ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
      ASSERT_NE(after, out.reports.end());
      EXPECT_EQ(after->phase, Phase::downloading);
      EXPECT_TRUE(std::none_of(after, out.reports.end(),
                               [](const Progress& p) { return p.phase == Phase::checking; }));
      EXPECT_EQ(installed(), v2);
      // Back to v1 for the aborted round.
      publish(v1, "1.1");
      ASSERT_TRUE(run().status->ok());
      publish(v2, "2.1");
    }
  }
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

  // A repair hashes every file and rebuilds only the one that is wrong; a second finds nothing.
  auto files_installed = [](const auto& out) {
    std::set<std::uint64_t> totals;
    for (const Progress& p : out.reports)
      if (p.phase == Phase::installing) totals.insert(p.total);
    return totals;
  };
  auto repaired = run(true);
  ASSERT_TRUE(repaired.status->ok());
  EXPECT_EQ(installed(), tree);
  EXPECT_EQ(files_installed(repaired), std::set<std::uint64_t>{1});
  auto again = run(true);
  ASSERT_TRUE(again.status->ok());
  EXPECT_EQ(files_installed(again), std::set<std::uint64_t>{0});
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
  const std::string copy = staging_name("game.bin"), journal_name = copy + ".journal";
  test::write_tree(staging(), {{copy, tree["game.bin"]}});
  std::string journal = chunks[0] + "\r\n" + chunks[1] + "\n" + "\xff\xfe\n" + chunks[2] + "\n";
  test::write_tree(staging(), {{journal_name, journal}});

  auto out = run();
  ASSERT_TRUE(out.status->ok()) << out.status->error().full();
  EXPECT_EQ(installed(), tree);
  std::set<std::string> expected(chunks.begin() + 2, chunks.end());
  EXPECT_EQ(requested_chunks(server_), expected);

  // A last line without its newline counts.
  server_.reset_counts();
  fs::remove(install_ / "game.bin");
  test::write_tree(staging(), {{copy, tree["game.bin"]}});
  test::write_tree(staging(), {{journal_name, chunks[0] + "\n" + chunks[3]}});
  ASSERT_TRUE(run().status->ok());
  std::set<std::string> rest(chunks.begin(), chunks.end());
  rest.erase(chunks[0]);
  rest.erase(chunks[3]);
  EXPECT_EQ(requested_chunks(server_), rest);

  // A journal without its staging copy is deleted and the file built afresh.
  server_.reset_counts();
  fs::remove(install_ / "game.bin");
  test::write_tree(staging(), {{journal_name, chunks[0] + "\n"}});
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(requested_chunks(server_).size(), std::set(chunks.begin(), chunks.end()).size());
}

TEST_F(InstallRun, StagingFromAnOlderReleaseFailsVerificationThenIsRebuilt) {
  Tree v1 = {{"game.bin", random_bytes(20000, 5)}};
  publish(v1, "1.0");
  // An interrupted run of v1 left a complete journal.
  ASSERT_FALSE(run(false, [](const Progress& p) {
                 return p.phase == Phase::downloading && p.done == p.total;
               }).status.has_value());
  // v2 shifts the same chunks to other offsets.
  Tree v2 = {{"game.bin", std::string("shift").append(v1["game.bin"])}};
  publish(v2, "2.0");
  auto out = run();
  ASSERT_FALSE(out.status->ok());
  EXPECT_EQ(out.status->error().full(), "game.bin came out wrong; try again");
  EXPECT_FALSE(fs::exists(staging() / staging_name("game.bin")));
  EXPECT_FALSE(fs::exists(staging() / (staging_name("game.bin") + ".journal")));
  EXPECT_FALSE(fs::exists(install_ / ".marrowgate" / "state.json"));

  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), v2);
}

// A disk that fills up amid the download ends the run with the system's word for it; the next run
// on a disk with room completes, and what it installs is the release byte for byte.
// A disk that fails amid the download: full at the fourth chunk write, or an I/O error when a copy
// found right is flushed (each copy is, here). The run ends with the disk's own text, nothing is
// installed, and a rerun on a sound disk completes.
TEST_F(InstallRun, ADiskThatFailsAmidTheDownloadFailsTheRunAndARerunCompletes) {
  Tree tree = base_tree();
  publish(tree, "1.0");
  std::atomic<int> writes{0}, flushes{0};
  apply::Disk full = apply::Disk::real();
  full.write_at = [&writes](int fd, std::span<const std::uint8_t> data,
                            std::uint64_t offset) -> Status {
    if (++writes > 3) return Error(std::error_code(ENOSPC, std::system_category()).message());
    return apply::write_all_at(fd, data, offset);
  };
  apply::Disk unflushable = apply::Disk::real();
  unflushable.flush_every = 0;
  unflushable.flush = [&flushes](int) -> Status {
    ++flushes;
    return Error(std::error_code(EIO, std::system_category()).message());
  };
  struct Case {
    const char* name;
    apply::Disk disk;
    std::string text;
  };
  for (const Case& c : {Case{"full", full, "No space left on device"},
                        Case{"unflushable", unflushable, "to the disk: Input/output error"}}) {
    SCOPED_TRACE(c.name);
    auto failed = run(false, {}, PARALLEL_FETCHES, c.disk);
    ASSERT_TRUE(failed.status && !failed.status->ok());
    EXPECT_NE(failed.status->error().full().find(c.text), std::string::npos)
        << failed.status->error().full();
    EXPECT_FALSE(fs::exists(install_ / ".marrowgate" / "state.json"));
    fs::remove_all(install_);
  }
  EXPECT_GT(writes.load(), 3);
  EXPECT_GE(flushes.load(), 1);

  // Flushing every copy on a sound disk installs as well.
  flushes = 0;
  apply::Disk counted = apply::Disk::real();
  counted.flush_every = 0;
  counted.flush = [&flushes, real = apply::Disk::real().flush](int fd) {
    ++flushes;
    return real(fd);
  };
  auto rerun = run(false, {}, PARALLEL_FETCHES, counted);
  ASSERT_TRUE(rerun.status && rerun.status->ok())
      << (rerun.status ? rerun.status->error().full() : "dropped");
  EXPECT_EQ(installed(), tree);
  EXPECT_EQ(flushes.load(), static_cast<int>(MUST(read_state(install_)).files.size()));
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
  // The trash name is taken by a folder that cannot be deleted, so the rename fails. Closing the
  // game would not help, so the player is not asked to.
  test::write_tree(install_ / ".marrowgate" / "trash" / staging_name("game.bin"), {{"x", "x"}});

  auto out = run();
  ASSERT_TRUE(out.status && !out.status->ok());
  EXPECT_EQ(out.status->error().full(),
            "cannot replace game.bin in " + install_.string() + ": Is a directory");
  EXPECT_EQ(installed().at("game.bin"), v1["game.bin"]);
  EXPECT_EQ(MUST(read_file(install_ / ".marrowgate" / "state.json")), state_before);

  fs::remove_all(install_ / ".marrowgate" / "trash");
  server_.reset_counts();
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), v2);
  EXPECT_TRUE(requested_chunks(server_).empty());
}

TEST_F(InstallRun, ACopyChangedAfterItsCheckIsNeverInstalledAsRight) {
  Tree v1 = base_tree();
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  Tree v2 = v1;
  v2["game.bin"] = random_bytes(40000, 8);
  publish(v2, "2.0");
  const fs::path copy = staging() / staging_name("game.bin");
  // Puts `bytes` at the copy's path as another file, as a second writer would.
  auto replace_copy = [&](const std::string& bytes) {
    test::write_tree(staging(), {{"other", bytes}});
    fs::rename(staging() / "other", copy);
  };
  struct Case {
    std::string name;
    std::function<void()> change;  // between the copies' check and their move into place
    bool right;                    // whether the bytes then are still the release's
  };
  const std::vector<Case> cases = {
      {"other bytes in another file", [&] { replace_copy(v1["game.bin"]); }, false},
      {"written to in place",
       [&] {
         test::write_tree(staging(), {{staging_name("game.bin"), "x"}});
       },
       false},
      {"the same bytes in another file", [&] { replace_copy(v2["game.bin"]); }, true},
  };
  for (const auto& c : cases) {
    auto out = run(false, [&](const Progress& p) {
      if (p == Progress{Phase::installing, 0, 1}) c.change();
      return false;
    });
    ASSERT_TRUE(out.status) << c.name;
    if (c.right) {
      ASSERT_TRUE(out.status->ok()) << c.name << ": " << out.status->error().full();
      EXPECT_EQ(installed(), v2) << c.name;
    } else {
      ASSERT_FALSE(out.status->ok()) << c.name;
      EXPECT_EQ(out.status->error().full(), "game.bin came out wrong; try again") << c.name;
      EXPECT_EQ(installed(), v1) << c.name;
      // The next run builds it afresh.
      ASSERT_TRUE(run().status->ok()) << c.name;
      EXPECT_EQ(installed(), v2) << c.name;
    }
    // The state vouches for what is installed.
    State state = MUST(read_state(install_));
    auto stamp = stamp_of(install_ / "game.bin");
    ASSERT_TRUE(stamp) << c.name;
    EXPECT_EQ(state.files.at("game.bin").size, stamp->size) << c.name;
    EXPECT_EQ(state.files.at("game.bin").modified, stamp->modified) << c.name;
    publish(v1, "1.0");
    ASSERT_TRUE(run().status->ok()) << c.name;
    publish(v2, "2.0");
  }
}

TEST_F(InstallRun, TheStateRecordsTheStampOfTheBytesThatWereHashed) {
  Tree tree = base_tree();
  publish(tree, "1.0");
  // The installed file changes after it was moved into place and before the state is written:
  // the state must not vouch for the change.
  auto out = run(false, [&](const Progress& p) {
    if (p == Progress{Phase::installing, 4, 4})
      test::write_tree(install_, {{"game.bin", "changed by someone else"}});
    return false;
  });
  ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
  EXPECT_EQ(MUST(read_state(install_)).files.at("game.bin").size, tree["game.bin"].size());
  // So the next run finds it changed and builds it again.
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), tree);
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
      {"the last chunk written",
       [](const Progress& p) { return p.phase == Phase::downloading && p.done == p.total; }},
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
  // The last stop came after a complete download: nothing is left to fetch.
  EXPECT_TRUE(requested_chunks(server_).empty());

  // After the last verification an abort no longer stops the run.
  Tree v3 = v2;
  v3["empty.dat"] = "now something";
  publish(v3, "3.0");
  auto last = run(
      false, [](const Progress& p) { return p.phase == Phase::verifying && p.done == p.total; });
  ASSERT_TRUE(last.status && last.status->ok())
      << (last.status ? last.status->error().full() : "dropped");
  EXPECT_EQ(last.reports.back(), (Progress{Phase::done, 1, 1}));
  EXPECT_EQ(installed(), v3);
}

// Returns once every job queued on the blocking pool before the call has ended: as many jobs as
// the pool has threads, each holding its thread until all of them run.
void drain_blocking_pool(unsigned threads) {
  std::latch all(threads);
  std::vector<std::future<void>> held;
  for (unsigned i = 0; i < threads; ++i)
    held.push_back(
        asio::post(blocking_pool(), asio::use_future([&all] { all.arrive_and_wait(); })));
  for (auto& f : held)
    f.wait();
}

TEST_F(InstallRun, ADamagedChunkOrAnAbortAmidDecodesLeavesJournalsTrueToTheCopies) {
  Tree tree;
  for (int i = 0; i < 4; ++i)
    tree[fmt::format("part{}.bin", i)] = random_bytes(40000, 60 + i);
  publish(tree, "1.0");
  auto spans = spans_of(tree["part2.bin"]);
  const std::string damaged = spans[spans.size() / 2].hash;

  // Every chunk a journal lists is in its staging copy at each of its places; the lines listed.
  auto check_journals = [&](const std::string& where) {
    std::size_t listed = 0;
    for (const auto& [path, data] : tree) {
      auto journal = read_file(staging() / (staging_name(path) + ".journal"));
      if (!journal) continue;
      std::set<std::string> lines;
      std::istringstream in(*journal);
      for (std::string line; std::getline(in, line);)
        lines.insert(line);
      std::string copy = MUST(read_file(staging() / staging_name(path)));
      for (const auto& span : spans_of(data)) {
        if (!lines.contains(span.hash)) continue;
        ++listed;
        EXPECT_EQ(copy.substr(span.offset, span.length), data.substr(span.offset, span.length))
            << where << ": " << path << " at " << span.offset;
      }
    }
    return listed;
  };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<bool(const Progress&)> abort_at;
  };
  std::vector<Case> cases = {
      {"a damaged chunk",
       [&] { server_.fault(chunk_path(damaged), PatchFault{.kind = PatchFault::Kind::truncated}); },
       {}},
      {"an abort", [] {},
       [n = 0](const Progress& p) mutable { return p.phase == Phase::downloading && ++n == 20; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(install_);
    server_.clear_faults();
    c.arrange();
    auto out = run(false, c.abort_at);
    if (c.abort_at) {
      EXPECT_FALSE(out.status.has_value()) << c.name;
    } else {
      ASSERT_TRUE(out.status && !out.status->ok()) << c.name;
      EXPECT_TRUE(out.status->error().full().starts_with("chunk " + damaged + " is damaged"))
          << out.status->error().full();
    }
    // The staging as the run left it does not change afterwards: decodes still on the pool
    // write nothing once the download has stopped.
    Tree left = test::read_tree(staging());
    drain_blocking_pool(kBlockingThreads);
    EXPECT_EQ(digest(test::read_tree(staging())), digest(left)) << c.name;
    const std::size_t listed = check_journals(c.name);
    EXPECT_GT(listed, 0u) << c.name;

    server_.clear_faults();
    server_.reset_counts();
    auto resumed = run();
    ASSERT_TRUE(resumed.status && resumed.status->ok()) << c.name;
    EXPECT_EQ(installed(), tree) << c.name;
    // Only what no journal listed was fetched again.
    std::size_t all = chunks_of(tree, {"part0.bin", "part1.bin", "part2.bin", "part3.bin"}).size();
    EXPECT_EQ(requested_chunks(server_).size(), all - listed) << c.name;
  }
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

// Descriptors the process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Lowers the soft limit on open files for as long as it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(InstallRun, ThousandsOfFilesKeepFewDescriptorsOpen) {
  // Small files in a few folders, one chunk each; the update changes every one of them.
  Tree v1, v2;
  for (int i = 0; i < 2000; ++i) {
    std::string path = fmt::format("data/{}/file{}.bin", i % 7, i);
    v1[path] = random_bytes(200 + i % 50, 1000 + i);
    v2[path] = v1[path] + "x";
  }
  // Flushing thousands of staging copies to a loaded disk takes minutes: a memory file system
  // keeps the test about descriptors.
  if (fs::is_directory("/dev/shm")) {
    std::string tmpl = "/dev/shm/mg-many-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    install_ = fs::path(tmpl) / "install";
  }
  FileLimit limit(256);
  for (const Tree* tree : {&v1, &v2}) {
    publish(*tree, tree == &v1 ? "1.0" : "2.0");
    const std::size_t before = open_descriptors();
    std::size_t most = 0;
    auto out = run(false, [&](const Progress&) {
      most = std::max(most, open_descriptors());
      return false;
    });
    ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
    // A few for the open staging copies and journals, the fetches' connections (two each: the
    // HTTP client watches a duplicate) and the pools; never one per file.
    EXPECT_LE(most, before + 64);
    EXPECT_EQ(digest(installed()), digest(*tree));
    // No silent stretch once the download is over: the copies checked while it went on are
    // reported as verified one by one after it, then the rest as they are found right, before
    // anything is installed.
    std::vector<Phase> phases;
    std::size_t verifying = 0;
    for (const auto& p : out.reports) {
      if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
      if (p.phase == Phase::verifying) ++verifying;
    }
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::checking, Phase::downloading, Phase::verifying,
                                          Phase::installing, Phase::done}));
    EXPECT_GE(verifying, tree->size() + 1);
  }
  if (install_.string().starts_with("/dev/shm/")) fs::remove_all(install_.parent_path());
}

// Publishes `tree`, then serves a copy of its release whose manifest `edit` changed, signed again.
void publish_edited(TestPublisher& publisher, PatchServer& server, const fs::path& tree,
                    const std::function<void(boost::json::object&)>& edit) {
  static int n = 0;
  auto rel = MUST(publisher.publish(tree, fmt::format("edited-{}", ++n), "9.0", 9, kChunking));
  auto text = MUST(read_file(rel.dir / manifest_path(rel.manifest)));
  auto doc = boost::json::parse(text).as_object();
  edit(doc);
  std::string manifest = boost::json::serialize(doc);
  Release release;
  release.product = "mg";
  release.version = fmt::format("9.{}", n);
  release.build = 10;
  release.manifest = hash_bytes(manifest);
  release.manifest_size = manifest.size();
  release.launch = "game.bin";
  test::write_tree(rel.dir, {{manifest_path(release.manifest), manifest}});
  std::string payload = patchtool::release_json(release);
  Signed envelope{payload, MUST(patchtool::sign(publisher.dir() / "release.key", payload))};
  test::write_tree(rel.dir, {{"latest.json", patchtool::signed_json(envelope)}});
  server.set_root(rel.dir);
}

// Publishes `tree` with every "/" of its manifest's paths written as "\".
void publish_with_backslashes(TestPublisher& publisher, PatchServer& server, const fs::path& dir,
                              const Tree& tree) {
  fs::remove_all(dir);
  test::write_tree(dir, tree);
  publish_edited(publisher, server, dir, [](boost::json::object& m) {
    for (auto& f : m["files"].as_array()) {
      auto& path = f.as_object()["path"];
      std::string p(path.as_string());
      std::replace(p.begin(), p.end(), '/', '\\');
      path = p;
    }
  });
}

// Spells a published tree as the installed folder has it: "\" separates folders.
Tree as_installed(const Tree& tree) {
  Tree out;
  for (const auto& [path, data] : tree) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    out[p] = data;
  }
  return out;
}

TEST_F(InstallRun, TreeChangesInstallFreshAsAnUpdateAndResumed) {
  const std::string a = random_bytes(3000, 31), b = random_bytes(2000, 32);
  struct Case {
    std::string name;
    Tree v1, v2;
    Tree player;        // the player's own files, put there after v1
    std::string error;  // what the v2 run says while the player's file is in the way
  };
  const std::vector<Case> cases = {
      {"folder to file", {{"mods/readme.txt", a}, {"mods/sub/x.bin", b}}, {{"mods", b}}, {}, ""},
      {"folder to file, a player's file in it",
       {{"mods/readme.txt", a}, {"mods/sub/x.bin", b}},
       {{"mods", b}},
       {{"mods/sub/mine.cfg", "mine"}},
       "cannot install mods in " + install_.string() +
           ": the folder in its place holds mods/sub/mine.cfg, which is not a file of the game; "
           "move it away and try again"},
      {"file to folder",
       {{"mods", a}, {"game.bin", b}},
       {{"mods/readme.txt", a}, {"game.bin", b}},
       {},
       ""},
      {"file to folder, a player's file in the way",
       {{"game.bin", b}},
       {{"mods/readme.txt", a}, {"game.bin", b}},
       {{"mods", "mine"}},
       "cannot install mods/readme.txt in " + install_.string() +
           ": mods is in the way and is not a file of the game; move it away and try again"},
      {"staging names that collide",
       {{"game.bin", b}},
       {{"x/y.bin", a}, {"x__y.bin", b}, {"game", a + b}, {"game.journal", b + a}},
       {},
       ""},
      // v1 spells its paths with "\\".
      {"one file respelled",
       {{"d/f.bin", a}, {"e/g.bin", b}},
       {{"d/f.bin", a}, {"e/g.bin", a}},
       {},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string mode : {"fresh", "update", "resumed"}) {
      SCOPED_TRACE(c.name + ", " + mode);
      fs::remove_all(install_);
      if (mode != "fresh") {
        if (c.name == "one file respelled") {
          publish_with_backslashes(publisher_, server_, publisher_.dir() / "tree-backslashes",
                                   c.v1);
        } else {
          publish(c.v1, fmt::format("1.{}", ++n));
        }
        ASSERT_TRUE(run().status->ok());
        ASSERT_EQ(digest(installed()), digest(as_installed(c.v1)));
        test::write_tree(install_, c.player);
      }
      publish(c.v2, fmt::format("2.{}", ++n));
      if (mode == "resumed") {
        // Stopped once the download has begun.
        auto stopped =
            run(false, [](const Progress& p) { return p.phase == Phase::downloading; }).status;
        ASSERT_FALSE(stopped.has_value());
      }
      Tree expected = as_installed(c.v2);
      if (mode != "fresh" && !c.error.empty()) {
        auto out = run();
        ASSERT_TRUE(out.status && !out.status->ok());
        EXPECT_EQ(out.status->error().full(), c.error);
        // Nothing was deleted or installed; then the player moves the file away.
        Tree before = as_installed(c.v1);
        before.insert(c.player.begin(), c.player.end());
        EXPECT_EQ(digest(installed()), digest(before));
        for (const auto& [path, data] : c.player)
          fs::remove(install_ / path);
      }
      auto out = run();
      ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
      EXPECT_EQ(digest(installed()), digest(expected));
      // Current now: nothing more to do.
      server_.reset_counts();
      ASSERT_TRUE(run().status->ok());
      EXPECT_TRUE(requested_chunks(server_).empty());
      EXPECT_EQ(digest(installed()), digest(expected));
    }
  }
}

TEST_F(InstallRun, AManifestThatListsAFileTwiceIsRefused) {
  Tree v1 = {{"d/f.bin", random_bytes(1000, 41)}};
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  fs::path src = publisher_.dir() / "tree-twice";
  test::write_tree(src, {{"d/f.bin", random_bytes(1000, 42)}, {"e/f.bin", random_bytes(900, 43)}});
  publish_edited(publisher_, server_, src, [](boost::json::object& m) {
    m["files"].as_array()[1].as_object()["path"] = "d\\f.bin";
  });
  auto out = run();
  ASSERT_TRUE(out.status && !out.status->ok());
  EXPECT_EQ(out.status->error().full(),
            R"(manifest lists the file "d/f.bin" twice (as "d/f.bin" and "d\\f.bin"))");
  EXPECT_EQ(digest(installed()), digest(v1));
}

TEST_F(InstallRun, LengthsAndBodiesAreBounded) {
  Tree tree = {{"game.bin", random_bytes(3000, 51)}};
  fs::path src = publisher_.dir() / "tree-bounded";
  test::write_tree(src, tree);

  // A signed manifest with a chunk far longer than the chunking allows, its size made to match.
  publish_edited(publisher_, server_, src, [](boost::json::object& m) {
    auto& file = m["files"].as_array()[0].as_object();
    auto& chunk = file["chunks"].as_array()[0];
    std::uint64_t n = std::uint64_t(1) << 50;
    std::uint64_t old = chunk.is_array() ? chunk.as_array()[1].to_number<std::uint64_t>()
                                         : chunk.as_object()["n"].to_number<std::uint64_t>();
    if (chunk.is_array()) {
      chunk.as_array()[1] = n;
    } else {
      chunk.as_object()["n"] = n;
    }
    file["size"] = file["size"].to_number<std::uint64_t>() - old + n;
  });
  auto out = run();
  ASSERT_TRUE(out.status && !out.status->ok());
  EXPECT_NE(out.status->error().full().find("bytes long, over the chunking's 4096"),
            std::string::npos)
      << out.status->error().full();
  EXPECT_TRUE(requested_chunks(server_).empty());

  // Endless bodies: every object fails on its own length, named.
  publish(tree, "1.0");
  auto manifest =
      manifest_path(MUST(block_on(runtime_.executor(), latest_release(patcher()))).manifest);
  std::string hash = *chunks_of(tree, {"game.bin"}).begin();
  for (const std::string& object : {chunk_path(hash), manifest}) {
    SCOPED_TRACE(object);
    server_.clear_faults();
    server_.fault(object, PatchFault{.kind = PatchFault::Kind::endless});
    auto endless = run();
    ASSERT_TRUE(endless.status && !endless.status->ok());
    // A manifest longer than its release says is one that does not match it.
    if (object == manifest) {
      EXPECT_EQ(endless.status->error().full(), "the manifest does not match its release");
    } else {
      EXPECT_TRUE(endless.status->error().full().starts_with(object + " is longer than the "))
          << endless.status->error().full();
    }
    EXPECT_FALSE(fs::exists(install_ / "game.bin"));
  }
  server_.clear_faults();
  server_.fault("latest.json", PatchFault{.kind = PatchFault::Kind::endless});
  auto latest = block_on(runtime_.executor(), latest_release(patcher()));
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().full(), "latest.json is longer than the 1048576 bytes expected");

  server_.clear_faults();
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), tree);
}

TEST_F(InstallRun, FifosAndFoldersWhereFilesBelongAreReplacedUnopened) {
  Tree tree = {{"game.bin", random_bytes(20000, 61)}, {"empty.dat", ""}, {"a.pck", "abc"}};
  publish(tree, "1.0");
  ASSERT_TRUE(run().status->ok());
  // The empty file's stamp still matches in size; a FIFO opened to hash it would block for ever.
  for (const char* name : {"game.bin", "empty.dat"}) {
    fs::remove(install_ / name);
    ASSERT_EQ(::mkfifo((install_ / name).c_str(), 0600), 0);
  }
  fs::remove(install_ / "a.pck");
  test::write_tree(install_, {{"a.pck/inside", "not listed"}});
  for (bool repair : {false, true}) {
    auto out = run(repair);
    ASSERT_TRUE(out.status && !out.status->ok());
    EXPECT_EQ(out.status->error().full(),
              "cannot install a.pck in " + install_.string() +
                  ": the folder in its place holds a.pck/inside, which is not a file of the game; "
                  "move it away and try again");
  }
  fs::remove_all(install_ / "a.pck");
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), tree);
  EXPECT_TRUE(fs::is_regular_file(install_ / "empty.dat"));
}

TEST_F(InstallRun, ASubFolderOnAnotherFileSystemInstalls) {
  // A folder on another file system, linked in as a sub-folder of the install.
  fs::path other = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(other.c_str(), &a) != 0 || ::stat(publisher_.dir().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string tmpl = (other / "mg-xdev-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path far = tmpl;
  fs::create_directories(install_);
  fs::create_directory_symlink(far, install_ / "data");

  Tree v1 = {{"game.bin", random_bytes(5000, 71)}, {"data/a.pck", random_bytes(9000, 72)}};
  Tree v2 = {{"game.bin", v1["game.bin"]},
             {"data/a.pck", random_bytes(9000, 73)},
             {"data/new/b.pck", "b"}};
  // The copy's temporary name there is taken by a link to a file of the player's elsewhere.
  const fs::path theirs = publisher_.dir() / "theirs";
  test::write_tree(publisher_.dir(), {{"theirs", "the player's own"}});
  for (const Tree* tree : {&v1, &v2}) {
    publish(*tree, tree == &v1 ? "1.0" : "2.0");
    fs::create_symlink(theirs, far / ".a.pck.marrowgate-new");
    auto out = run();
    ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
    EXPECT_EQ(MUST(read_file(far / "a.pck")), tree->at("data/a.pck"));
    EXPECT_EQ(MUST(read_file(theirs)), "the player's own");
  }
  EXPECT_EQ(MUST(read_file(far / "new/b.pck")), "b");
  // Nothing left beside the installed files.
  EXPECT_EQ(test::read_tree(far).size(), 2u);
  fs::remove_all(far);
}

TEST_F(InstallRun, ASecondRunIntoTheSameFolderIsRefusedWhileTheFirstGoesOn) {
  Tree v1 = base_tree();
  publish(v1, "1.0");
  // The first run waits for a chunk that the server keeps back, with the folder locked. It waits
  // with the product's own limits, which a busy machine does not reach.
  auto gate = std::make_shared<test::ReplyGate>();
  struct OpenAtEnd {
    test::ReplyGate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{*gate};
  server_.fault(chunk_path(spans_of(v1["game.bin"]).front().hash),
                PatchFault{.kind = PatchFault::Kind::held, .gate = gate});
  Patcher first_patcher = patcher();
  first_patcher.fetch = FetchSettings{};
  auto release = MUST(block_on(runtime_.executor(), latest_release(first_patcher)));
  std::optional<Status> first;
  TaskHandle handle =
      spawn(runtime_.executor(),
            [](const Patcher& p, const Release& r, std::optional<Status>& out) -> Task<void> {
              out = co_await apply_release(p, r, nullptr, false);
            }(first_patcher, release, first));
  ASSERT_TRUE(gate->wait_held());

  for (bool repair : {false, true}) {
    auto second = run(repair);
    ASSERT_TRUE(second.status && !second.status->ok());
    EXPECT_EQ(second.status->error().full(), "another install is running in " + install_.string());
    // Refused before it checked anything.
    EXPECT_TRUE(second.reports.empty());
  }
  gate->open();
  handle.wait();
  ASSERT_TRUE(first && first->ok()) << first->error().full();
  EXPECT_EQ(installed(), v1);
  EXPECT_TRUE(fs::is_empty(staging()));

  // The lock went with the run that held it.
  ASSERT_TRUE(run().status->ok());
}

TEST_F(InstallRun, TwoPathsThatAreOneFileOnDiskAreNeverTrusted) {
  const std::string a = random_bytes(3000, 81), b = random_bytes(2500, 82);
  struct Case {
    std::string name;
    Tree tree;
    // Makes two of the release's paths one file: before the first run, or after it succeeded.
    std::function<void(const fs::path&)> before, after;
    std::string error;
    // What the first run left: it stopped as soon as a path found a file it had put in place
    // under another, before moving that file aside.
    Tree kept;
  };
  const std::vector<Case> cases = {
      // What a folder that ignores letter case does to "Same.txt" and "SAME.txt", without one.
      {"a linked folder",
       {{"A/f.bin", a}, {"B/f.bin", b}},
       [](const fs::path& dir) {
         fs::create_directories(dir / "A");
         fs::create_directory_symlink("A", dir / "B");
       },
       {},
       "A/f.bin and B/f.bin are one file in the install folder (does its file system ignore "
       "letter case?); neither can be installed there",
       {{"A/f.bin", a}}},
      {"case-only pairs on a first install",
       {{"Same/x.txt", a}, {"SAME/x.txt", a}, {"Diff/x.txt", a}, {"DIFF/x.txt", b}},
       [](const fs::path& dir) {
         for (const char* name : {"Same", "Diff"})
           fs::create_directories(dir / name);
         fs::create_directory_symlink("Same", dir / "SAME");
         fs::create_directory_symlink("Diff", dir / "DIFF");
       },
       {},
       "DIFF/x.txt and Diff/x.txt are one file in the install folder (does its file system "
       "ignore letter case?); neither can be installed there",
       {{"Diff/x.txt", b}}},
      {"a hard link made later",
       {{"SAME.txt", b}, {"Same.txt", a}},
       {},
       [](const fs::path& dir) {
         fs::remove(dir / "Same.txt");
         fs::create_hard_link(dir / "SAME.txt", dir / "Same.txt");
       },
       "SAME.txt and Same.txt are one file in the install folder (does its file system ignore "
       "letter case?); neither can be installed there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    publish(c.tree, c.name);
    if (c.before) c.before(install_);
    if (c.after) {
      // A folder that tells them apart installs both.
      ASSERT_TRUE(run().status->ok());
      EXPECT_EQ(installed(), c.tree);
      c.after(install_);
    }
    std::optional<State> state_before = read_state(install_);
    for (bool repair : {false, true, false}) {
      auto out = run(repair);
      ASSERT_TRUE(out.status && !out.status->ok());
      EXPECT_EQ(out.status->error().full(), c.error);
      EXPECT_EQ(read_state(install_).has_value(), state_before.has_value());
      if (state_before) {
        EXPECT_EQ(read_state(install_)->manifest, state_before->manifest);
      }
    }
    for (const auto& [path, data] : c.kept)
      EXPECT_EQ(hash_bytes(MUST(read_file(install_ / path))), hash_bytes(data)) << path;
  }
}

TEST_F(InstallRun, ABrokenLinkWhereAFolderGoesIsInTheWayUntilMoved) {
  Tree v1 = {{"game.bin", random_bytes(4000, 91)}};
  Tree v2 = {{"game.bin", random_bytes(4000, 92)}, {"mods/readme.txt", "read me"}};
  const std::vector<std::pair<std::string, std::string>> links = {{"dangling", "nowhere"},
                                                                  {"a loop", "mods"}};
  int n = 0;
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    fs::remove_all(install_);
    publish(v1, fmt::format("1.{}", ++n));
    ASSERT_TRUE(run().status->ok());
    fs::create_symlink(target, install_ / "mods");
    publish(v2, fmt::format("2.{}", n));
    for (int again = 0; again < 2; ++again) {
      auto out = run();
      ASSERT_TRUE(out.status && !out.status->ok());
      EXPECT_EQ(out.status->error().full(),
                "cannot install mods/readme.txt in " + install_.string() +
                    ": mods is in the way and is not a file of the game; move it away and try "
                    "again");
      // Nothing was replaced (the loop is not walked to see).
      EXPECT_EQ(MUST(read_file(install_ / "game.bin")), v1["game.bin"]);
      EXPECT_TRUE(fs::is_symlink(install_ / "mods"));
    }
    fs::remove(install_ / "mods");
    auto out = run();
    ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
    EXPECT_EQ(installed(), v2);
  }
}

TEST_F(InstallRun, NothingIsWrittenThroughWhatIsPlantedAtTheRunsOwnNames) {
  // The player's other files, outside the install folder: a file and a folder.
  const fs::path outside = publisher_.dir() / "outside";
  const Tree theirs = {{"file", "the player's own"}, {"folder/x", "the player's own too"}};
  Tree v1 = base_tree();
  Tree v2 = v1;
  v2["game.bin"] = random_bytes(40000, 120);
  const std::string copy = staging_name("game.bin");
  // A journal that vouches for every chunk of the new game.bin: trusted, it would leave the
  // staging copy as it is.
  std::string every_chunk;
  for (const auto& span : spans_of(v2["game.bin"]))
    every_chunk += span.hash + "\n";
  const fs::path mg = install_ / ".marrowgate";
  auto link_to = [&](const std::string& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::remove(at);
    fs::create_symlink(outside / target, at);
  };
  struct Case {
    std::string name;
    std::function<void()> plant;  // after the first install, before the update
    fs::path planted;
  };
  const std::vector<Case> cases = {
      {"the state's temporary", [&] { link_to("file", mg / "state.json.tmp"); },
       mg / "state.json.tmp"},
      {"a staging copy", [&] { link_to("file", staging() / copy); }, staging() / copy},
      {"a staging copy with another name",
       [&] { fs::create_hard_link(outside / "file", staging() / copy); }, staging() / copy},
      {"a staging copy that is a FIFO",
       [&] { ASSERT_EQ(::mkfifo((staging() / copy).c_str(), 0644), 0); }, staging() / copy},
      {"a journal beside a copy",
       [&] {
         test::write_tree(outside, {{"file", every_chunk}});
         test::write_tree(staging(), {{copy, std::string(40000, '\0')}});
         link_to("file", staging() / (copy + ".journal"));
       },
       staging() / (copy + ".journal")},
      {"the trash folder", [&] { link_to("folder", mg / "trash"); }, mg / "trash"},
      {"the staging folder",
       [&] {
         fs::remove_all(staging());
         link_to("folder", staging());
       },
       staging()},
      {"the launcher's folder",
       [&] {
         fs::remove_all(mg);
         link_to("folder", mg);
       },
       mg},
      {"the lock", [&] { link_to("file", mg / "lock"); }, mg / "lock"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(outside);
    test::write_tree(outside, theirs);
    publish(v1, fmt::format("1.{}", ++n));
    ASSERT_TRUE(run().status->ok());
    fs::create_directories(staging());
    c.plant();
    const Tree before = test::read_tree(outside);
    publish(v2, fmt::format("2.{}", n));
    auto out = run();
    ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
    EXPECT_EQ(installed(), v2);
    EXPECT_EQ(MUST(read_state(install_)).version, fmt::format("2.{}", n));
    EXPECT_EQ(test::read_tree(outside), before);
    EXPECT_FALSE(fs::is_symlink(c.planted));
    EXPECT_FALSE(fs::is_symlink(install_ / "game.bin"));
    EXPECT_TRUE(fs::is_empty(staging()));
  }
}

TEST_F(InstallRun, AWorkFolderTurnedIntoALinkDuringTheRunIsNotFollowed) {
  const fs::path outside = publisher_.dir() / "outside";
  const Tree theirs = {{"x", "the player's own"}};
  Tree v1 = base_tree();
  Tree v2 = v1;
  v2["game.bin"] = random_bytes(40000, 122);
  v2["data/text.txt"] = random_bytes(20000, 123);
  struct Case {
    std::string folder;
    std::function<bool(const Progress&)> when;  // the report at which it becomes a link
  };
  auto downloading = [](const Progress& p) { return p.phase == Phase::downloading; };
  const Case cases[] = {
      // Once the first file is in place: the second's old version still goes to the trash.
      {".marrowgate/trash",
       [](const Progress& p) { return p.phase == Phase::installing && p.done == 1; }},
      // Once all are in place: what is left in the staging folder is then cleared.
      {".marrowgate/staging",
       [](const Progress& p) { return p.phase == Phase::installing && p.done == p.total; }},
      // Before the first chunk is written: the copies and journals are then written, checked
      // and moved into place.
      {".marrowgate/staging", downloading},
      {".marrowgate", downloading},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(install_);
    fs::remove_all(outside);
    test::write_tree(outside, theirs);
    publish(v1, fmt::format("1.{}", ++n));
    ASSERT_TRUE(run().status->ok());
    publish(v2, fmt::format("2.{}", n));
    const fs::path folder = install_ / c.folder;
    bool swapped = false;
    auto out = run(false, [&](const Progress& p) {
      if (!swapped && c.when(p)) {
        swapped = true;
        fs::create_directories(folder);
        fs::rename(folder, folder.string() + "-moved");
        fs::create_directory_symlink(outside, folder);
      }
      return false;
    });
    ASSERT_TRUE(out.status && out.status->ok()) << out.status->error().full();
    EXPECT_TRUE(swapped);
    EXPECT_EQ(test::read_tree(install_, {".marrowgate", ".marrowgate-moved"}), v2);
    EXPECT_EQ(test::read_tree(outside), theirs);
  }
}

// What a failure that the player can fix by the folder's permissions ends with.
const std::string kWritable = "; make the folder writable or pick another install folder";

TEST_F(InstallRun, AFailedFileOperationNamesWhatItDidAndWhere) {
  const std::string long_name(300, 'n');
  const fs::path small_disk = publisher_.dir() / "small-disk";
  struct Case {
    std::string name;
    Tree tree;
    std::function<bool(const fs::path&)> block;  // false: this machine cannot set it up
    std::string error;
    std::function<void(boost::json::object&)> edit;  // of the published manifest
  };
  const std::vector<Case> cases = {
      {"a name too long for the file system",
       {{"data/x/a.pck", "a"}},
       {},
       "cannot create " + (install_ / "data" / long_name).string() + ": File name too long",
       [&](boost::json::object& m) {
         m["files"].as_array()[0].as_object()["path"] = "data/" + long_name + "/a.pck";
       }},
      {"a file where the launcher's folder goes",
       {{"game.bin", "g"}},
       [](const fs::path& dir) {
         test::write_tree(dir, {{".marrowgate", "mine"}});
         return true;
       },
       "cannot create " + (install_ / ".marrowgate").string() +
           ": something that is not a folder is in the way; move it away and try again"},
      {"a full disk linked in as a sub-folder",
       {{"game.bin", "g"}, {"data/big.bin", random_bytes(256 << 10, 97)}},
       [&](const fs::path& dir) {
         // Needs an administrator; elsewhere the row is left out.
         fs::create_directories(small_disk);
         if (::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
         fs::create_directories(dir);
         fs::create_directory_symlink(small_disk, dir / "data");
         return true;
       },
       "cannot install data/big.bin in " + install_.string() +
           ": No space left on device; free some space on the disk and try again"},
      {"a folder without write access",
       {{"data/maps/a.pck", "a"}},
       [](const fs::path& dir) {
         fs::create_directories(dir / "data");
         fs::permissions(dir / "data", fs::perms::owner_read | fs::perms::owner_exec);
         // An administrator writes anyway: the row is left out.
         return ::access((dir / "data").c_str(), W_OK) != 0;
       },
       "cannot create " + (install_ / "data/maps").string() + ": Permission denied" + kWritable},
      {"an install folder without write access",
       {{"game.bin", "g"}},
       [](const fs::path& dir) {
         fs::create_directories(dir);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         return ::access(dir.c_str(), W_OK) != 0;
       },
       "cannot create " + (install_ / ".marrowgate").string() + ": Permission denied" + kWritable},
  };
  auto writable = [&] {
    for (const fs::path& p : {install_, install_ / "data"})
      if (fs::is_directory(fs::symlink_status(p))) fs::permissions(p, fs::perms::owner_all);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writable();
    fs::remove_all(install_);
    if (c.edit) {
      fs::path src = publisher_.dir() / ("tree-" + c.name);
      test::write_tree(src, c.tree);
      publish_edited(publisher_, server_, src, c.edit);
    } else {
      publish(c.tree, c.name);
    }
    if (c.block && !c.block(install_)) continue;
    auto out = run();
    ASSERT_TRUE(out.status && !out.status->ok());
    EXPECT_EQ(out.status->error().full(), c.error);
  }
  writable();
  ::umount2(small_disk.c_str(), MNT_DETACH);
}

TEST_F(InstallRun, AFailedChunkWriteNamesTheGameFileAndWhatToDo) {
  Tree tree = {{"data/big.pak", random_bytes(30000, 121)}};
  publish(tree, "1.0");
  const std::string at = "cannot write " + (install_ / "data/big.pak").string() + ": ";
  struct Case {
    int err;
    std::string advice;
  };
  const Case cases[] = {
      {ENOSPC, "; free some space on the disk and try again"},
      {EDQUOT, "; free some space on the disk and try again"},
      {EROFS, kWritable},
      {EACCES, kWritable},
      {EIO, ""},  // nothing the player can do but try again
  };
  for (const Case& c : cases) {
    const std::string text = std::error_code(c.err, std::system_category()).message();
    SCOPED_TRACE(text);
    apply::Disk failing = apply::Disk::real();
    failing.write_at = [&text](int, std::span<const std::uint8_t>, std::uint64_t) -> Status {
      return Error(text);
    };
    auto out = run(false, {}, PARALLEL_FETCHES, failing);
    ASSERT_TRUE(out.status && !out.status->ok());
    // The staging copy is named as the game file it stands for.
    EXPECT_EQ(out.status->error().full(), at + text + c.advice);
    EXPECT_FALSE(fs::exists(install_ / ".marrowgate" / "state.json"));
  }
  ASSERT_TRUE(run().status->ok());
  EXPECT_EQ(installed(), tree);
}

TEST_F(InstallRun, AFolderThatCannotBeWrittenFailsBeforeAnythingIsChecked) {
  Tree tree = base_tree();
  publish(tree, "1.0");
  ASSERT_TRUE(run().status->ok());
  // An administrator writes whatever the modes say: the folder is mounted again read-only.
  int err = EACCES;
  bool mounted = false;
  auto writable = [&] {
    if (mounted) ::umount2(install_.c_str(), MNT_DETACH);
    mounted = false;
    for (const fs::path& p : {install_, install_ / ".marrowgate", staging()})
      fs::permissions(p, fs::perms::owner_all);
  };
  if (::geteuid() == 0) {
    err = EROFS;
    mounted = ::mount(install_.c_str(), install_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted || ::mount(nullptr, install_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                            nullptr) != 0) {
      writable();
      GTEST_SKIP() << "cannot mount the folder read-only";
    }
  } else {
    for (const fs::path& p : {staging(), install_ / ".marrowgate", install_})
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
  }
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    auto out = run(repair);
    ASSERT_TRUE(out.status && !out.status->ok());
    EXPECT_EQ(out.status->error().full(),
              "cannot write in " + (install_ / ".marrowgate").string() + ": " +
                  std::error_code(err, std::system_category()).message() + kWritable);
    // Not a file was checked: not even the first report came.
    EXPECT_TRUE(out.reports.empty());
  }
  writable();
  ASSERT_TRUE(run(true).status->ok());
  EXPECT_EQ(installed(), tree);
}

TEST_F(InstallRun, ASuccessLeavesNoStagingAndNoFolderItEmptied) {
  Tree v1 = base_tree();
  v1["old/deep/x.bin"] = random_bytes(2000, 95);
  v1["kept/y.bin"] = random_bytes(2000, 96);
  publish(v1, "1.0");
  ASSERT_TRUE(run().status->ok());
  // Left by earlier runs: a journal of a file later found current, a copy of a file no release
  // rebuilds any more.
  test::write_tree(staging(), {{staging_name("game.bin") + ".journal", "abc\n"},
                               {staging_name("gone.bin"), "stale"}});
  test::write_tree(install_, {{"kept/mine.cfg", "the player's own"}});
  fs::create_directories(install_ / "empty-of-mine");

  Tree v2 = v1;
  v2["new/x.bin"] = v2["old/deep/x.bin"];
  v2.erase("old/deep/x.bin");
  v2.erase("kept/y.bin");
  publish(v2, "2.0");
  ASSERT_TRUE(run().status->ok());
  Tree expected = v2;
  expected["kept/mine.cfg"] = "the player's own";
  EXPECT_EQ(installed(), expected);
  EXPECT_TRUE(fs::is_empty(staging()));
  // The moved file's old folders went; the one holding the player's file and the player's own
  // empty folder stay.
  EXPECT_FALSE(fs::exists(install_ / "old"));
  EXPECT_TRUE(fs::is_directory(install_ / "kept"));
  EXPECT_TRUE(fs::is_directory(install_ / "empty-of-mine"));
}

}  // namespace
}  // namespace mg::patchkit

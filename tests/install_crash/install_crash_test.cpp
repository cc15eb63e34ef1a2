// Kills a real install process (patchtool install) with SIGKILL at seeded random moments, over
// and over on the same install folder, then lets one run finish: the folder must hold exactly the
// release, and the finishing run must fetch no chunk that a journal already listed.
//
// Kill moments are either a random time inside the span an uninterrupted run takes here, or right
// after a random progress report (which reaches the short installing phase that timed kills
// rarely hit).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include "mg/patchkit/install_lock.hpp"
#include "support/patch_server.hpp"
#include "support/random_bytes.hpp"

extern char** environ;

namespace mg::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tree = std::map<std::string, std::string>;

constexpr std::uint64_t kSeed = 20261213;
// A few hundred chunks per release: many journal lines to stop between, few enough requests for
// dozens of runs.
constexpr patchkit::Chunking kChunking{1024, 4096, 16384};

// Every file gets its own seed, so no two files share a chunk: a chunk that one file's journal
// lists is then never legitimately fetched for another file.
std::string text(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"ember", "gate",  "marrow", "realm", "stone", "quill",
                                "fen",   "ash",   "tower",  "road",  "night", "lantern",
                                "wyrm",  "crown", "frost",  "mire",  "\n"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % std::size(words)];
    s += ' ';
  }
  s.resize(n);
  return s;
}

Tree release_v1() {
  return {
      {"game.bin", random_bytes(600 << 10, 1)},
      {"data/level1.pak", text(500 << 10, 2)},
      {"data/level2.pak", random_bytes(400 << 10, 3)},
      {"data/sub/tex.pak", random_bytes(300 << 10, 4)},
      {"data/sub/sounds.pak", text(250 << 10, 5)},
      {"config/settings.ini", text(2 << 10, 6)},
      {"empty.dat", ""},
      {"old.txt", text(20 << 10, 7)},
      {"docs/readme.txt", text(8 << 10, 8)},
      {"moved.bin", random_bytes(50 << 10, 9)},
  };
}

// About 5 % of the bytes changed: inserted data that shifts the rest, edits, growth, a cut, a
// removed file, a file moved to a new folder and a new file.
Tree release_v2() {
  Tree t = release_v1();
  std::string& game = t["game.bin"];
  game.insert(400 << 10, random_bytes(1 << 10, 11));
  game.insert(100 << 10, random_bytes(3 << 10, 12));
  t["data/level1.pak"].replace(250 << 10, 2 << 10, text(2 << 10, 13));
  t["data/sub/tex.pak"] += random_bytes(10 << 10, 14);
  t["data/sub/sounds.pak"].erase(120 << 10, 5 << 10);
  t["config/settings.ini"] = text(3 << 10, 15);
  t.erase("old.txt");
  t["data/new/moved.bin"] = t["moved.bin"];
  t.erase("moved.bin");
  t["data/new/extra.pak"] = random_bytes(100 << 10, 16);
  return t;
}

// Copies a tree keeping modification times, so the install state's stamps still match.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    fs::path dest = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      fs::create_directories(dest);
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing);
      fs::last_write_time(dest, fs::last_write_time(e.path()));
    }
  }
}

// Chunk hashes the journals in the staging folder list, read as the install run reads them.
std::set<std::string> journaled_chunks(const fs::path& install) {
  std::set<std::string> out;
  fs::path staging = install / ".marrowgate" / "staging";
  if (!fs::exists(staging)) return out;
  for (const auto& e : fs::directory_iterator(staging)) {
    if (e.path().extension() != ".journal") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.insert(line);
    }
  }
  return out;
}

struct ChildRun {
  bool killed = false;      // ended by our SIGKILL
  int exit_status = -1;     // when it ended by itself
  std::size_t reports = 0;  // progress lines read
  Clock::duration took{};
  std::string errors;  // standard error
};

// When to kill: after `after` has passed, or once `reports` progress lines have come.
struct KillAt {
  std::optional<Clock::duration> after;
  std::optional<std::size_t> reports;
};

ChildRun run_install(const std::string& base, const fs::path& key, const fs::path& install,
                     const fs::path& errors_file, KillAt kill_at = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string tool = MG_PATCHTOOL, key_text = key.string(), dir = install.string();
  std::vector<char*> argv = {
      tool.data(),     const_cast<char*>("install"),    const_cast<char*>("--key"),
      key_text.data(), const_cast<char*>(base.c_str()), dir.data(),
      nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + tool);
  }

  ChildRun run;
  char buf[4096];
  for (;;) {
    if (kill_at.reports && run.reports >= *kill_at.reports) break;
    int wait_ms = -1;
    if (kill_at.after) {
      auto left = *kill_at.after - (Clock::now() - start);
      if (left <= Clock::duration::zero()) break;
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // time is checked at the top
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    run.reports += static_cast<std::size_t>(std::count(buf, buf + got, '\n'));
  }
  if (kill_at.after || kill_at.reports) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.took = Clock::now() - start;
  ::close(out[0]);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  std::ifstream err(errors_file);
  run.errors.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return run;
}

class InstallCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tree(publisher_.dir() / "tree1", v1_);
    write_tree(publisher_.dir() / "tree2", v2_);
    p1_ = MUST(publisher_.publish(publisher_.dir() / "tree1", "v1", "1.0", 1, kChunking));
    p2_ = MUST(publisher_.publish(publisher_.dir() / "tree2", "v2", "2.0", 2, kChunking));
    server_ = std::make_unique<PatchServer>(p1_.dir);
  }

  ChildRun install(const fs::path& dir, KillAt kill_at = {}) {
    return run_install(server_->base(), publisher_.public_key_file(), dir,
                       publisher_.dir() / "stderr.txt", kill_at);
  }

  // A run that must finish, leaving exactly `tree` in `dir`.
  ChildRun finish(const fs::path& dir, const Tree& tree) {
    ChildRun r = install(dir);
    EXPECT_EQ(r.exit_status, 0) << r.errors;
    EXPECT_EQ(read_tree(dir, {".marrowgate"}), tree);
    // Nothing that killed runs left in staging outlives a success.
    EXPECT_TRUE(fs::is_empty(dir / ".marrowgate" / "staging"));
    return r;
  }

  // Rounds of crashes: each starts from `start` (empty for a fresh install), kills up to five runs
  // in a row on the same folder, then lets a last run finish and checks it.
  void crash_rounds(const std::string& name, const fs::path& start, const Tree& tree, int rounds,
                    std::mt19937_64& rng) {
    // One run without a kill spans the moments worth killing at, and counts its reports.
    fs::path scratch = publisher_.dir() / (name + "-scratch");
    if (!start.empty()) copy_tree(start, scratch);
    ChildRun whole = finish(scratch, tree);
    ASSERT_GT(whole.reports, 3u);

    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(name + " round " + std::to_string(round));
      fs::path dir = publisher_.dir() / (name + "-" + std::to_string(round));
      if (!start.empty()) copy_tree(start, dir);
      // Later runs of a round have less left to do, so their moments come from a shorter span.
      // A run that gets to its end before its kill ends the round's kills.
      const int kills = 1 + static_cast<int>(rng() % 5);
      for (int k = 1; k <= kills; ++k) {
        KillAt at;
        if (rng() % 2) {
          auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole.took) / k;
          at.after = std::chrono::microseconds(rng() % std::max<std::int64_t>(1, span.count()));
        } else {
          at.reports = 1 + rng() % std::max<std::size_t>(1, whole.reports / k);
        }
        ChildRun r = install(dir, at);
        if (!r.killed) {
          EXPECT_EQ(r.exit_status, 0) << r.errors;
          break;
        }
        ++killed_;
      }

      std::set<std::string> listed = journaled_chunks(dir);
      journaled_ += listed.size();
      // A killed run's last requests may still wait in the server's sockets: they are read
      // before the counts start again, so that they are not taken for the finishing run's.
      ASSERT_TRUE(server_->site().wait_connections_ended());
      server_->reset_counts();
      finish(dir, tree);
      for (const auto& [path, served] : server_->served()) {
        if (!path.starts_with("chunks/")) continue;
        std::string hash = fs::path(path).stem().string();
        EXPECT_FALSE(listed.contains(hash)) << "fetched again: " << path;
        EXPECT_EQ(served.requests, 1u) << path;
      }
      // A finished run keeps no old files aside.
      EXPECT_FALSE(fs::exists(dir / ".marrowgate" / "trash"));
      fs::remove_all(dir);
    }
  }

  Tree v1_ = release_v1();
  Tree v2_ = release_v2();
  TestPublisher publisher_;
  PublishedRelease p1_, p2_;
  std::unique_ptr<PatchServer> server_;
  std::size_t killed_ = 0;
  std::size_t journaled_ = 0;
};

TEST_F(InstallCrash, KilledRunsLeaveAFolderTheNextRunFinishesExactly) {
  std::mt19937_64 rng(kSeed);
  crash_rounds("fresh", {}, v1_, 8, rng);

  fs::path v1_install = publisher_.dir() / "v1-install";
  finish(v1_install, v1_);
  server_->set_root(p2_.dir);
  crash_rounds("update", v1_install, v2_, 8, rng);

  // The rounds must have killed runs part-way and left journals to resume from, or they proved
  // nothing.
  EXPECT_GT(killed_, 10u);
  EXPECT_GT(journaled_, 0u);
}

TEST_F(InstallCrash, AnInstallIntoAFolderThatAnotherRunHoldsIsRefused) {
  fs::path dir = publisher_.dir() / "held";
  fs::create_directories(dir);
  {
    auto held = patchkit::InstallLock::take(dir);
    ASSERT_TRUE(held.ok()) << held.error().full();
    ChildRun refused = install(dir);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.errors, "patchtool: another install is running in " + dir.string() + "\n");
    EXPECT_EQ(read_tree(dir, {".marrowgate"}), Tree{});
  }
  finish(dir, v1_);
}

}  // namespace
}  // namespace mg::test

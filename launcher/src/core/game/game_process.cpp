#include "core/game/game_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace mg::launcher {

namespace {

Error os_error(int code) {
  return Error(std::strerror(code));
}

ExitCode exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::int32_t>(WEXITSTATUS(status));
  return std::nullopt;
}

// Owns the spawn attributes for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void make_executable(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_mode & S_IXUSR) return;
  (void)::chmod(program.c_str(), (st.st_mode & 07777) | S_IXUSR);
}

Result<GameProcess> start_game_process(const GameCommand& command) {
  auto fail = [&](int code) {
    return os_error(code).context(fmt::format("cannot run {}", command.program.string()));
  };
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str());
  // Only the standard streams are the game's; every other descriptor of the launcher (the bridge's
  // ports, connections, the log) stays with the launcher.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The game starts with the signal state a freshly started program expects, whatever the
  // launcher's threads block or ignore.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail(rc);

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = command.args;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A program that cannot be executed (missing, not executable, a bad working folder) is
  // reported here: the child's exec failure comes back as the result.
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(rc);
  return GameProcess{pid};
}

ExitCode wait_for_exit(GameProcess process) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(process.pid, &status, 0);
    if (r == process.pid) return exit_code_of(status);
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

Task<Result<ExitCode>> wait_for_exit_async(GameProcess process) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (fd < 0) co_return os_error(errno).context("cannot watch the game process");
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  // Readable once the process has ended.
  auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message()).context("cannot watch the game process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(process.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != process.pid) co_return ExitCode{};
  co_return exit_code_of(status);
}

}  // namespace mg::launcher

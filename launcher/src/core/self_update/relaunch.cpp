#include "core/self_update/relaunch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "mg/base/file.hpp"

namespace mg::launcher {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("cannot find the running launcher");
  return path;
}

Status replace_executable(const std::filesystem::path& executable, std::string_view content) {
  const std::filesystem::path folder = executable.parent_path();
  // The old file's permissions carry over; the owner can always run it.
  mode_t mode = 0755;
  struct stat old {};
  if (::stat(executable.c_str(), &old) == 0) mode = (old.st_mode & 0777) | S_IXUSR;
  ReplaceStep failed_at{};
  if (auto replaced = replace_file(
          executable, content,
          {.temporary = folder / ("." + executable.filename().string() + ".new-XXXXXX"),
           .kind = Temporary::unique,
           .mode = mode,
           .exact_mode = true,
           .flush = true},
          &failed_at);
      !replaced) {
    if (failed_at == ReplaceStep::rename)
      return std::move(replaced).context(fmt::format("cannot replace {}", executable.string()));
    return std::move(replaced).context(
        fmt::format("cannot write the new launcher to {}", folder.string()));
  }
  // Make the rename itself durable; a failure here changes nothing that was done.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status start_after_exit(const std::filesystem::path& executable, pid_t wait_for) {
  if (::access(executable.c_str(), X_OK) != 0)
    return os_error(errno).context(fmt::format("cannot start {}", executable.string()));
  // Opened here, while the process is certainly known: a process that has already ended gives
  // no descriptor, and the new launcher then starts at once.
  int pidfd = int(::syscall(SYS_pidfd_open, wait_for, 0));
  // Everything the children need is prepared before forking: after fork in a threaded process
  // only async-signal-safe calls are allowed.
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    if (pidfd >= 0) ::close(pidfd);
    return os_error(err).context(fmt::format("cannot start {}", path));
  }
  if (child == 0) {
    // A grandchild that init adopts, so that nobody here has to reap it.
    pid_t waiter = ::fork();
    if (waiter != 0) ::_exit(waiter < 0 ? 1 : 0);
    // Hold on to nothing of the old launcher (its session-bus connection above all), or the
    // single-instance name would outlive it.
    if (pidfd > 3) ::syscall(SYS_close_range, 3u, unsigned(pidfd - 1), 0u);
    ::syscall(SYS_close_range, unsigned(pidfd >= 3 ? pidfd + 1 : 3), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (pidfd >= 0) {
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error(fmt::format("cannot start {}: the waiting process could not be made", path));
  return {};
}

}  // namespace mg::launcher

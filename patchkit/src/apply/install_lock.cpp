#include "mg/patchkit/install_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "apply/file_errors.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit {

namespace {

const std::string kLockName = std::string(kStateFolder) + "/lock";

// Whether another open file holds the lock; -1 with errno set when flock itself failed.
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 1 : -1;
  }
}

}  // namespace

Result<InstallLock> InstallLock::take(const std::filesystem::path& install_dir) {
  TRY(apply::create_work_folders(install_dir, kStateFolder));
  std::filesystem::path file = install_dir / kLockName;
  // Never through a link: one at its name is removed and the file made anew.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP && ::unlink(file.c_str()) == 0)
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A lock file that another user made, or a folder mounted read-only: reading is enough to lock,
  // and the run then fails before it checks anything, when it finds it cannot write.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    int err = errno;
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return apply::file_error("create", file, err);
  }
  if (fd < 0) return apply::file_error("create", file, errno);
  InstallLock lock(fd);
  int held = try_lock(fd);
  if (held < 0) return apply::file_error("lock", file, errno);
  if (held > 0) return Error::format("{} in {}", kAnotherInstall, install_dir.string());
  return lock;
}

bool InstallLock::held_elsewhere(const std::filesystem::path& install_dir) {
  int fd = ::open((install_dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = try_lock(fd) > 0;
  ::close(fd);
  return held;
}

InstallLock::InstallLock(InstallLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mg::patchkit

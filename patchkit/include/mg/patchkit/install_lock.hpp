// The one owner of an install folder. Two runs on one folder would share its staging copies and
// its install state, so each run holds an exclusive lock on ".marrowgate/lock" from before it
// reads the install state until it ends. The lock is the system's (flock): a process that dies
// lets go of it, and a lock file left behind locks nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::patchkit {

// The words that a refusal by another run's lock always holds.
inline constexpr std::string_view kAnotherInstall = "another install is running";

class InstallLock {
 public:
  // Takes the lock without waiting, creating ".marrowgate" and the lock file when missing. Fails
  // with "another install is running in {install_dir}" while another run holds it, else with the
  // step that failed ("cannot create .marrowgate: Permission denied").
  static Result<InstallLock> take(const std::filesystem::path& install_dir);

  // Whether another run holds the lock at this moment. Creates nothing. Only a hint for refusing
  // early: the run still takes the lock itself.
  static bool held_elsewhere(const std::filesystem::path& install_dir);

  InstallLock(InstallLock&& o) noexcept;
  InstallLock& operator=(InstallLock&& o) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mg::patchkit

/*
 * Wraps POSIX file calls in Status and Result returns: whole-file reads, writes that finish
 * despite short writes, and replacing a file by filling a temporary and renaming it over the
 * target. OS failures become Errors holding the system message for errno. advise_write appends a
 * hint when that message shows a full disk or a denied write.
 */
#include "mg/base/file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace mg {

Error os_error(int err) {
  return Error(std::system_category().message(err));
}

Error advise_write(Error error, std::string_view full, std::string_view denied) {
  const std::vector<std::string>& chain = error.chain();
  // Advice is chosen by comparing the innermost message's text with the system message for each
  // errno value.
  auto is = [&](int err) { return chain.back() == std::system_category().message(err); };
  std::string_view advice;
  if (is(ENOSPC) || is(EDQUOT)) {
    advice = full;
  } else if (is(EACCES) || is(EPERM) || is(EROFS)) {
    advice = denied;
  }
  if (advice.empty()) return error;
  Error advised(fmt::format("{}; {}", chain.back(), advice));
  // Reapplies the earlier chain entries as context around the advised message, starting from the
  // one nearest the end and working back to the first.
  for (std::size_t i = chain.size() - 1; i-- > 0;)
    advised = std::move(advised).context(chain[i]);
  return advised;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  struct stat st {};
  // The fstat size only presizes the buffer; reading continues until read returns zero either way.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(std::size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // write may accept only part of the data, so the loop resumes from the unwritten rest.
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

Status replace_file(const std::filesystem::path& path, const std::function<Status(int fd)>& fill,
                    const ReplaceOptions& options, ReplaceStep* failed_at) {
  std::string temp =
      options.temporary.empty() ? path.string() + ".tmp" : options.temporary.string();
  auto fail = [&](ReplaceStep step, Error error) {
    if (failed_at) *failed_at = step;
    return error;
  };
  int fd = -1;
  switch (options.kind) {
    case Temporary::reuse:
      fd = ::openat(options.folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    options.mode);
      break;
    case Temporary::fresh:
      if (::unlinkat(options.folder, temp.c_str(), 0) != 0 && errno != ENOENT)
        return fail(ReplaceStep::create, os_error(errno));
      fd = ::openat(options.folder, temp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
      break;
    case Temporary::unique:
      // mkostemp rewrites the trailing X's of temp in place, so the later rename and cleanup use
      // the name it created.
      fd = ::mkostemp(temp.data(), O_CLOEXEC);
      break;
  }
  if (fd < 0) return fail(ReplaceStep::create, os_error(errno));
  Status written;
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) written = os_error(errno);
  if (written.ok()) written = fill(fd);
  if (written.ok() && options.flush && ::fsync(fd) != 0) written = os_error(errno);
  // A close failure is reported only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  ReplaceStep step = ReplaceStep::write;
  if (written.ok() && ::renameat(options.folder, temp.c_str(), options.folder, path.c_str()) != 0) {
    written = os_error(errno);
    step = ReplaceStep::rename;
  }
  if (written.ok()) return {};
  // After any failure past creation, the temporary is removed unless kept, and failed_at records
  // whether writing or renaming failed.
  if (!options.keep_temporary) ::unlinkat(options.folder, temp.c_str(), 0);
  return fail(step, std::move(written).error());
}

Status replace_file(const std::filesystem::path& path, std::string_view content,
                    const ReplaceOptions& options, ReplaceStep* failed_at) {
  return replace_file(
      path, [content](int fd) { return write_all(fd, content); }, options, failed_at);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // Raises the soft descriptor limit to the hard one; a failing setrlimit is ignored.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace mg

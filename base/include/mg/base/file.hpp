// Whole-file reads and replacing writes with errors as values.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg {

// The operating system's message for an errno value.
Error os_error(int err);

// Reads a whole regular file. The error is the operating system's (a folder reads as
// "Is a directory").
Result<std::string> read_file(const std::filesystem::path& path);

// How replace_file makes its temporary file.
enum class Temporary {
  // Created, or truncated when it is there (following a link).
  reuse,
  // Whatever has the name is removed first and the file is created new, never through a link:
  // nothing planted there receives the content.
  fresh,
  // A new file with a name of its own: the temporary's last six characters, "XXXXXX", are
  // replaced as mkstemp(3) does.
  unique,
};

// Where a failed replace_file stopped.
enum class ReplaceStep {
  create,  // making the temporary
  write,   // filling, flushing or closing it
  rename,  // putting it in place
};

struct ReplaceOptions {
  // The temporary; empty: the path with ".tmp" appended. It must lie in the path's folder.
  std::filesystem::path temporary;
  // An open folder that the path and the temporary are relative to, so that a link put in the
  // place of a folder on the way cannot take the file elsewhere (not with `unique`).
  int folder = AT_FDCWD;
  Temporary kind = Temporary::reuse;
  // Permissions of the new file; cut by the umask unless `exact_mode`.
  mode_t mode = 0644;
  bool exact_mode = false;
  // Flush the content to the disk before the rename, so that a crash leaves the old file or the
  // whole new one, never an empty one.
  bool flush = false;
  // Leave the temporary behind when anything fails (it is otherwise removed).
  bool keep_temporary = false;
};

// Replaces `path` with the content `fill` writes to the open temporary file: write the
// temporary, then rename it over the path, so a reader sees the old file or the whole new one.
// The error is the operating system's (or the one `fill` returned); `failed_at`, when given,
// learns which step failed.
Status replace_file(const std::filesystem::path& path, const std::function<Status(int fd)>& fill,
                    const ReplaceOptions& options = {}, ReplaceStep* failed_at = nullptr);
// The same with a text.
Status replace_file(const std::filesystem::path& path, std::string_view content,
                    const ReplaceOptions& options = {}, ReplaceStep* failed_at = nullptr);

// Adds to a failed write what the player can do about it: `full` when its cause (the innermost
// message, the system's text) says the disk or the quota is full, `denied` when it says the
// folder may not be written (no permission, a disk mounted read-only); any other error is
// returned as it is. The cause is matched against the system's own texts, so a failure that comes
// as a text (a replaced disk in a test) is advised alike.
Error advise_write(Error error, std::string_view full, std::string_view denied);

// Writes all of `data` to `fd`, carrying on after interruptions.
Status write_all(int fd, std::string_view data);

// Raises the soft limit on open files to the hard limit, as desktop programs do at start-up.
// Nothing relies on it: a failure is ignored.
void raise_open_file_limit();

}  // namespace mg

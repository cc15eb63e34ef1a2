#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/log.hpp"
#include "mg/base/file.hpp"
#include "mg/base/json_reader.hpp"
#include "mg/base/json_writer.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

namespace {

// The record as the file holds it; the folder is text until it has been read whole.
struct Stored {
  std::string lang;
  std::optional<std::string> install_dir;
  std::string account;
  std::string token;
  std::uint64_t expires = 0;
  bool performance = false;
};

constexpr mg::json::Field kStoredFields[] = {
    mg::json::field<&Stored::lang>("lang"),
    mg::json::field<&Stored::install_dir>("install_dir"),
    mg::json::field<&Stored::account>("account"),
    mg::json::field<&Stored::token>("token"),
    mg::json::field<&Stored::expires>("expires"),
    mg::json::field<&Stored::performance>("performance"),
};

// Every member may be missing (it keeps its default) and any other member is skipped, whatever
// it holds.
constexpr mg::json::RecordType kStoredType{"Settings", kStoredFields, true};

}  // namespace

Result<Settings> parse_settings(std::string_view text) {
  Stored stored;
  TRY(mg::json::read(text, mg::json::record(&stored, kStoredType)));
  Settings settings;
  settings.lang = std::move(stored.lang);
  if (stored.install_dir)
    settings.install_dir = std::filesystem::path(std::move(*stored.install_dir));
  settings.account = std::move(stored.account);
  settings.token = std::move(stored.token);
  settings.expires = stored.expires;
  settings.performance = stored.performance;
  return settings;
}

namespace {

// The text of the settings file; none when it is missing or unreadable. Only a regular file is
// read: a link is not followed (it could point anywhere), and a FIFO or device is not opened for
// long (the non-blocking open keeps a FIFO from stopping the start). Such a file is logged.
std::optional<std::string> read_settings_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ELOOP) return std::nullopt;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    log_line_in(path.parent_path(),
                fmt::format("{} is not a regular file: the settings start at their defaults and "
                            "it is left alone",
                            path.string()));
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Settings load_settings(const std::filesystem::path& path) {
  auto text = read_settings_file(path);
  if (!text) return {};
  auto parsed = parse_settings(*text);
  if (!parsed) return {};
  return std::move(parsed).value();
}

Result<std::string> settings_json(const Settings& s) {
  std::string out = "{\n  \"lang\": ";
  out += mg::json::quote(s.lang);
  out += ",\n  \"install_dir\": ";
  if (s.install_dir) {
    const std::string& p = s.install_dir->native();
    if (!is_valid_utf8(p)) return Error("path contains invalid UTF-8 characters");
    out += mg::json::quote(p);
  } else {
    out += "null";
  }
  out += ",\n  \"account\": ";
  out += mg::json::quote(s.account);
  out += ",\n  \"token\": ";
  out += mg::json::quote(s.token);
  out += fmt::format(",\n  \"expires\": {},\n  \"performance\": {}\n}}", s.expires,
                     s.performance ? "true" : "false");
  return out;
}

Status save_settings(const Settings& settings, const std::filesystem::path& path) {
  std::string text = TRY(settings_json(settings));
  // A failure names the file and, where the player can fix it, how.
  auto failed = [&](Error cause) {
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(path, ec);
    return advise_write(std::move(cause), "free some space on the disk", "make its folder writable")
        .context(fmt::format("cannot save {}", (ec ? path : shown).string()));
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    // The folder holds the login token: only its owner may enter it.
    if (std::filesystem::create_directories(path.parent_path(), ec))
      ::chmod(path.parent_path().c_str(), 0700);
    if (ec) return failed(Error(ec.message()));
  }
  // A settings file that is not a regular file (a link above all) is not the launcher's to
  // replace: it stays as it is and the save fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error::format("{} is not a regular file", path.string());
  } else if (errno != ENOENT) {
    return failed(os_error(errno));
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // The temporary file is always a new one (whatever had its name, a link or a hard link to
  // another file, would otherwise receive the token), 0600 whatever the umask. A failed save
  // leaves it for the next save to replace.
  Status saved = replace_file(path, text,
                              {.temporary = tmp,
                               .kind = Temporary::fresh,
                               .mode = 0600,
                               .exact_mode = true,
                               .flush = true,
                               .keep_temporary = true});
  if (!saved) return failed(std::move(saved).error());
  return {};
}

}  // namespace mg::launcher

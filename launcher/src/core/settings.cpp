#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/log.hpp"
#include "mg/base/file.hpp"
#include "mg/base/json_reader.hpp"

namespace mg::launcher {

namespace {

constexpr std::array<std::string_view, 6> kFields = {"lang",  "install_dir", "account",
                                                     "token", "expires",     "performance"};

// The record as the file holds it; the folder is text until it has been read whole.
struct Stored {
  std::string lang;
  std::optional<std::string> install_dir;
  std::string account;
  std::string token;
  std::uint64_t expires = 0;
  bool performance = false;
};

mg::json::Target stored_field(void* record, std::size_t index) {
  auto& r = *static_cast<Stored*>(record);
  switch (index) {
    case 0:
      return mg::json::string(r.lang);
    case 1:
      return mg::json::optional_string(r.install_dir);
    case 2:
      return mg::json::string(r.account);
    case 3:
      return mg::json::string(r.token);
    case 4:
      return mg::json::u64(r.expires);
    default:
      return mg::json::boolean(r.performance);
  }
}

// Every member may be missing (it keeps its default) and any other member is skipped, whatever
// it holds.
constexpr mg::json::RecordType kStoredType{"Settings", kFields, stored_field, true};

void append_escaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += char(c);
        }
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text);
  out += '"';
  return out;
}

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
  out += json_quote(s.lang);
  out += ",\n  \"install_dir\": ";
  if (s.install_dir) {
    const std::string& p = s.install_dir->native();
    if (!is_valid_utf8(p)) return Error("path contains invalid UTF-8 characters");
    out += json_quote(p);
  } else {
    out += "null";
  }
  out += ",\n  \"account\": ";
  out += json_quote(s.account);
  out += ",\n  \"token\": ";
  out += json_quote(s.token);
  out += fmt::format(",\n  \"expires\": {},\n  \"performance\": {}\n}}", s.expires,
                     s.performance ? "true" : "false");
  return out;
}

Status save_settings(const Settings& settings, const std::filesystem::path& path) {
  std::string text = TRY(settings_json(settings));
  if (path.has_parent_path()) {
    std::error_code ec;
    // The folder holds the login token: only its owner may enter it.
    if (std::filesystem::create_directories(path.parent_path(), ec))
      ::chmod(path.parent_path().c_str(), 0700);
    if (ec) return Error(ec.message());
  }
  // A settings file that is not a regular file (a link above all) is not the launcher's to
  // replace: it stays as it is and the save fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error::format("{} is not a regular file", path.string());
  } else if (errno != ENOENT) {
    return os_error(errno);
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // The temporary file is always a new one: whatever had its name (a link, a hard link to
  // another file) would otherwise receive the token.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // 0600 whatever the umask.
  ::fchmod(fd, 0600);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    rest.remove_prefix(std::size_t(w));
  }
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  return {};
}

}  // namespace mg::launcher

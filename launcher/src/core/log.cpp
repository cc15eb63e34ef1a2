#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/session.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = utf8_sequence(text.substr(i));
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 0 || c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      n = 1;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (NEL among them ends a line for some readers).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    } else if (n == 3 && text.substr(i, 2) == "\xE2\x80" &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029, the Unicode line and paragraph separators.
      out += text[i + 2] == '\xA8' ? "\\u{2028}" : "\\u{2029}";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

void log_line(const WindowFramework& app, std::string_view text) {
  auto dir = app.local_data_dir();
  if (dir) log_line_in(*dir, text);
}

void log_line_in(const std::filesystem::path& dir, std::string_view text) {
  auto path = dir / "launcher.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per entry, so that concurrent writers never interleave inside a line.
  std::string entry = fmt::format("{} {}\n", unix_now(), escape_log_text(text));
  std::string_view rest = entry;
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    rest.remove_prefix(std::size_t(w));
  }
  ::close(fd);
}

}  // namespace mg::launcher

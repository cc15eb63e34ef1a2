#include "apply/journal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace mg::patchkit::apply {

namespace {

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string journal_line(std::string_view hash) {
  std::string line(hash);
  line += '\n';
  return line;
}

void read_journal(Fd file, FinishedSet& finished) {
  std::array<char, 8192> buf{};
  std::string line;
  auto take = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!is_utf8(l)) return false;
    finished.insert(std::move(l));
    l.clear();
    return true;
  };
  for (;;) {
    ssize_t got = ::read(file.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!take(line)) return;
    }
  }
  // A last line without its "\n" still counts.
  if (!line.empty()) take(line);
}

}  // namespace mg::patchkit::apply

/*
 * Writes and reads the journal of a staging copy: journal_line makes the "hash\n" record, and
 * read_journal adds each line read back to a FinishedSet. Reading goes through an 8 KiB buffer,
 * and a line split across two reads is carried over in `line` until its "\n" arrives.
 */
#include "apply/journal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "mg/base/utf8.hpp"

namespace mg::patchkit::apply {

std::string journal_line(std::string_view hash) {
  std::string line(hash);
  line += '\n';
  return line;
}

void read_journal(Fd file, FinishedSet& finished) {
  std::array<char, 8192> buf{};
  std::string line;
  auto take = [&](std::string& l) {
    // A trailing "\r" is dropped, so "abc\r\n" and "abc\n" give the same hash text.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!is_valid_utf8(l)) return false;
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
      // A line that is not UTF-8 ends the read: it and every later line are ignored.
      if (!take(line)) return;
    }
  }
  // A last line without its "\n" still counts.
  if (!line.empty()) take(line);
}

}  // namespace mg::patchkit::apply

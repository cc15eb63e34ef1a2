#include "main/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "main/session.hpp"

namespace mg::launcher {

void log_line(const App& app, std::string_view text) {
  auto dir = app.local_data_dir();
  if (!dir) return;
  auto path = *dir / "launcher.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per entry, so that concurrent writers never interleave inside a line.
  std::string entry = fmt::format("{} {}\n", unix_now(), text);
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

/*
 * Turns a "file:" URL into a local path. Boost.URL parses it, the checks reject anything but a
 * local file URL with an absolute path, and a hand-written loop decodes percent escapes byte by
 * byte.
 */
#include "core/file_url.hpp"

#include <boost/url/parse.hpp>

namespace mg::launcher {

namespace {

// Compares ASCII case-insensitively, so "FILE" matches "file" and "LocalHost" matches "localhost";
// bytes outside A to Z must be equal as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::filesystem::path> file_url_to_path(std::string_view url) {
  auto bad = [&](std::string_view why) { return Error::format("`{}` {}", url, why); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad("is not a URL");
  const boost::urls::url_view& u = *parsed;
  if (!iequals(u.scheme(), "file")) return bad("is not a file URL");
  if (u.has_query() || u.has_fragment()) return bad("has a query or fragment");
  if (u.has_userinfo() || u.has_port()) return bad("names a remote file");
  std::string_view host = u.encoded_host();
  if (!host.empty() && !iequals(host, "localhost")) return bad("names a file on another host");
  std::string_view encoded = u.encoded_path();
  if (!encoded.starts_with('/')) return bad("has no absolute path");
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must lie inside the path. For "/a%4", the '%' sits at index 2 and i+2 is 4,
    // which equals the size, so the escape counts as broken.
    int hi = i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
    int lo = i + 2 < encoded.size() ? hex_digit(encoded[i + 2]) : -1;
    if (hi < 0 || lo < 0) return bad("has a broken escape");
    // For "%20", 2*16+0 gives 32, a space; i then skips the two digits it has used.
    char c = char(hi * 16 + lo);
    // An escaped separator or NUL has no place in a local path.
    if (c == '/' || c == '\0') return bad("has an escaped separator or NUL");
    path += c;
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace mg::launcher

/*
 * Serves page files from an in-memory table of Brotli-compressed assets. serve_request strips the
 * query and fragment from an address, percent-decodes it and tries several asset keys in turn,
 * ending with /index.html; asset_key normalises each candidate, find_file looks it up in a hashed
 * index, and get_file decompresses it. The content type comes from the bytes' leading signature
 * first and the path's extension second. HTML answers also get a Content-Security-Policy, built
 * from the page's policy text plus the table's script and style hashes.
 */
#include "mg/shell/embedded_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "mg/base/utf8.hpp"

namespace mg::shell {

namespace {

// Entries of -1 in `sig` match any byte; input shorter than the signature never matches.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::initializer_list<int> sig) {
  if (bytes.size() < sig.size()) return false;
  std::size_t i = 0;
  for (int b : sig) {
    if (b >= 0 && bytes[i] != static_cast<std::uint8_t>(b)) return false;  // -1 matches any
    ++i;
  }
  return true;
}

// Skips an optional UTF-8 byte-order mark and leading whitespace, then compares
// case-insensitively, so "  <!DOCTYPE HTML>" counts as HTML.
bool looks_like_html(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  if (starts_with_bytes(bytes, {0xEF, 0xBB, 0xBF})) i = 3;
  while (i < bytes.size() && std::isspace(bytes[i]))
    ++i;
  auto begins = [&](std::string_view word) {
    // `i` never passes bytes.size(), so this subtraction cannot wrap.
    if (bytes.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(bytes[i + k]) != word[k]) return false;
    }
    return true;
  };
  return begins("<!doctype html") || begins("<html");
}

// The first match wins, and the binary signatures are tried before the HTML sniff.
std::optional<std::string_view> type_by_signature(std::span<const std::uint8_t> b) {
  if (starts_with_bytes(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts_with_bytes(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with_bytes(b, {'G', 'I', 'F', '8', -1, 'a'})) return "image/gif";
  if (starts_with_bytes(b, {'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'})) {
    return "image/webp";
  }
  if (starts_with_bytes(b, {0x00, 0x01, 0x00, 0x00, 0x00})) return "application/font-sfnt";
  if (starts_with_bytes(b, {'O', 'T', 'T', 'O'})) return "application/font-sfnt";
  if (starts_with_bytes(b, {'w', 'O', 'F', 'F'})) return "application/font-woff";
  if (starts_with_bytes(b, {'w', 'O', 'F', '2'})) return "application/font-woff2";
  if (starts_with_bytes(b, {0x00, 'a', 's', 'm'})) return "application/wasm";
  if (starts_with_bytes(b, {'%', 'P', 'D', 'F', '-'})) return "application/pdf";
  if (looks_like_html(b)) return "text/html";
  return std::nullopt;
}

// Only the extension of the last path segment counts, so "a.dir/readme" has none; it is compared
// lower-cased, so "LOGO.PNG" gives image/png.
std::optional<std::string_view> type_by_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"txt", "text/plain"},        {"csv", "text/csv"},
      {"xml", "application/xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"pdf", "application/pdf"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

// -1 marks a character that is not a hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// One probe only: the key's hash, masked with the index size minus one, picks a slot holding a
// 1-based file number, where 0 means empty. A colliding key finds another file there and fails the
// exact key comparison, so it reads as missing; an out-of-range number also gives null.
const EmbeddedFile* find_file(const EmbeddedAssetTable& table, std::string_view key) {
  const FileMap& map = table.file_map;
  if (map.index.empty()) return nullptr;
  std::uint64_t slot = file_map_hash(map.seed, key) & (map.index.size() - 1);
  std::uint16_t at = map.index[slot];
  if (at == 0 || at > map.files.size()) return nullptr;
  const EmbeddedFile& file = map.files[at - 1];
  if (file.key.size() != key.size() || file.key != key) return nullptr;
  return &file;
}

// Decompresses into one growing buffer that starts at the compressed size (at least 64 bytes) and
// doubles whenever the decoder runs out of room, e.g. 64, 128, 256 bytes for a small stream. A
// missing key, a failed decoder, or damaged or truncated data all give nullopt.
std::optional<std::vector<std::uint8_t>> get_file(const EmbeddedAssetTable& table,
                                                  std::string_view key) {
  const EmbeddedFile* file = find_file(table, key);
  if (!file) return std::nullopt;
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out(std::max<std::size_t>(file->stream.size(), 64));
  std::size_t avail_in = file->stream.size();
  const std::uint8_t* next_in = file->stream.data();
  std::size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    r = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has advanced next_out, so the bytes written so far are worked out from the room
    // left.
    written = out.size() - avail_out;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(dec);
  // Bytes after the end of the stream make it as damaged as a truncated one.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::span<const EmbeddedFile> list_files(const EmbeddedAssetTable& table) {
  return table.file_map.files;
}

// The global script hashes come first, then the hashes of every entry whose page equals the key
// exactly.
std::vector<PolicyHash> page_policy_hashes(const EmbeddedAssetTable& table,
                                           std::string_view page_key) {
  std::vector<PolicyHash> out(table.global_script_hashes.begin(), table.global_script_hashes.end());
  for (const PageHashes& page : table.page_hashes) {
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

// Decodes each "%XX" with two hex digits into one byte and keeps anything else as written, e.g.
// "%zz" or a "%4" at the end; the bytes then pass through utf8_lossy.
std::string decode_percent_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(bytes);
}

// Splits on both slash kinds, drops empty and "." segments and joins the rest behind a leading
// "/": "a\\b//./c.js" becomes "/a/b/c.js", and an empty path becomes "/".
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    key += '/';
    key += part;
  }
  if (key.empty()) key = "/";
  return key;
}

// Falls back to text/html when neither the bytes nor the extension match.
std::string content_type_of(std::span<const std::uint8_t> bytes, std::string_view path) {
  if (auto t = type_by_signature(bytes)) return std::string(*t);
  if (auto t = type_by_extension(path)) return std::string(*t);
  return "text/html";
}

// Splits the policy at ';' into directives whose first word is the name and whose other words are
// sources. Script hashes join script-src and style hashes join style-src, and a missing directive
// is created as "'self'" plus the hashes. With one script hash H, "default-src 'self'" becomes
// "default-src 'self'; script-src 'self' H".
std::string document_policy(std::string_view page_policy, std::span<const PolicyHash> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // `<=` lets the segment after the last ';' be read; start then moves past the end and the loop
  // stops.
  while (start <= page_policy.size()) {
    std::size_t end = page_policy.find(';', start);
    if (end == std::string_view::npos) end = page_policy.size();
    std::string_view text = trim(page_policy.substr(start, end - start));
    start = end + 1;
    if (text.empty()) continue;
    Directive d;
    std::size_t p = 0;
    while (p < text.size()) {
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
        ++p;
      std::size_t q = p;
      while (q < text.size() && !std::isspace(static_cast<unsigned char>(text[q])))
        ++q;
      if (q > p) {
        if (d.name.empty()) {
          d.name = std::string(text.substr(p, q - p));
        } else {
          d.sources.emplace_back(text.substr(p, q - p));
        }
      }
      p = q;
    }
    directives.push_back(std::move(d));
  }
  // Only the first directive with the name takes the hashes, and a kind with no hashes leaves the
  // policy as it was.
  auto add = [&](PolicyHash::Kind kind, std::string_view name) {
    std::vector<std::string> found;
    for (const PolicyHash& h : hashes) {
      if (h.kind == kind) found.emplace_back(h.text);
    }
    if (found.empty()) return;
    for (Directive& d : directives) {
      if (d.name == name) {
        d.sources.insert(d.sources.end(), found.begin(), found.end());
        return;
      }
    }
    Directive d{std::string(name), {"'self'"}};
    d.sources.insert(d.sources.end(), found.begin(), found.end());
    directives.push_back(std::move(d));
  };
  add(PolicyHash::Kind::script, "script-src");
  add(PolicyHash::Kind::style, "style-src");
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources)
      out += ' ' + s;
  }
  return out;
}

AssetAnswer serve_request(const EmbeddedAssetTable& table, std::string_view address,
                          std::optional<std::string_view> page_policy) {
  // Drops the query, the fragment and one trailing slash, so "/docs/?x=1" becomes "/docs".
  std::string_view raw = address.substr(0, address.find_first_of("?#"));
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = decode_percent_lossy(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // Tried in order, e.g. "about" tries /about, /about.html, /about/index.html and then
  // /index.html, so an unknown address still gets the root page with status 200.
  const std::string candidates[] = {asset_key(path), asset_key(path + ".html"),
                                    asset_key(path + "/index.html"), "/index.html"};
  for (const std::string& key : candidates) {
    auto bytes = get_file(table, key);
    if (!bytes) continue;
    AssetAnswer answer;
    answer.status = 200;
    // The type uses the requested path, not the key found: "about" served from /about.html is
    // sniffed from its bytes, and with no extension it falls back to text/html.
    answer.content_type = content_type_of(*bytes, path);
    // Only keys ending in .html get a policy, and only when the caller passed one; the hashes are
    // looked up under the key that matched.
    if (ends_with(key, ".html") && page_policy) {
      answer.content_security_policy =
          document_policy(*page_policy, page_policy_hashes(table, key));
    }
    answer.body = std::move(*bytes);
    return answer;
  }
  // Reached only when even /index.html is missing.
  AssetAnswer missing;
  missing.status = 500;
  missing.content_type = "text/plain";
  std::string text = fmt::format("asset not found: {}", path);
  missing.body.assign(text.begin(), text.end());
  return missing;
}

}  // namespace mg::shell

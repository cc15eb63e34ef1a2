#include "mg/base/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mg/base/utf8.hpp"

namespace mg::json {
namespace {

namespace bj = boost::json;
using Kind = Target::Kind;

// Deeper than any record we read, as deep as common readers allow for skipped values.
constexpr std::size_t kMaxDepth = 128;

std::string expected(const Target& t) {
  switch (t.kind) {
    case Kind::string:
      return "a string";
    case Kind::optional_string:
      return "a string or null";
    case Kind::boolean:
      return "a boolean";
    case Kind::u64:
      return "u64";
    case Kind::u32:
      return "u32";
    case Kind::record:
      return fmt::format("struct {}", t.record->name);
    case Kind::list:
      return "a sequence";
    case Kind::map:
      return "a map";
    case Kind::skip:
      break;
  }
  return "any value";
}

// A string value shown in a message: quoted, control characters escaped, long ones cut short.
std::string quoted(std::string_view s) {
  constexpr std::size_t kShown = 60;
  bool cut = false;
  if (s.size() > kShown) {
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
      --end;
    s = s.substr(0, end);
    cut = true;
  }
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += cut ? "\"..." : "\"";
  return out;
}

// One container being read.
struct Frame {
  Target target;
  bool array_form = false;  // a record given as an array of its values
  std::uint32_t count = 0;  // values begun so far (array form and lists)
  std::uint64_t seen = 0;   // fields read so far (record as object), bit per field
  Target pending;           // record as object and map: where the value of the last key goes
};

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit Handler(Target root) : root_(root) { frames_.reserve(16); }

  // Why the handler stopped the parser; empty when the parser stopped on its own.
  std::string message;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    switch (t.kind) {
      case Kind::skip:
      case Kind::record:
      case Kind::map:
        frames_.push_back({t});
        return true;
      default:
        return fail(ec, fmt::format("invalid type: map, expected {}", expected(t)));
    }
  }

  bool on_object_end(std::size_t, bj::error_code& ec) {
    const Frame& f = frames_.back();
    if (f.target.kind == Kind::record && !f.target.record->defaults) {
      const RecordType& type = *f.target.record;
      for (std::size_t i = 0; i < type.fields.size(); ++i) {
        if (!(f.seen & (std::uint64_t{1} << i))) {
          return fail(ec, fmt::format("missing field `{}`", type.fields[i].name));
        }
      }
    }
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    switch (t.kind) {
      case Kind::skip:
      case Kind::list:
        frames_.push_back({t});
        return true;
      case Kind::record:
        frames_.push_back({t, true});
        return true;
      default:
        return fail(ec, fmt::format("invalid type: sequence, expected {}", expected(t)));
    }
  }

  bool on_array_end(std::size_t, bj::error_code& ec) {
    const Frame& f = frames_.back();
    if (f.array_form && !f.target.record->defaults && f.count < f.target.record->fields.size()) {
      return fail(ec, fmt::format("invalid length {}, expected struct {} with {} elements", f.count,
                                  f.target.record->name, f.target.record->fields.size()));
    }
    frames_.pop_back();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    bool ok = take_key(key, ec);
    key_.clear();
    return ok;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string_view value(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(value);
      value = text_;
    }
    bool ok = put_string(value, ec);
    text_.clear();
    return ok;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    std::string_view text = number_text(s);
    bool ok;
    if (i < 0) {
      ok = put_negative(text, ec);
    } else if (i == 0 && text.front() == '-') {
      ok = put_float(text, ec);  // minus zero is not an unsigned integer
    } else {
      ok = put_unsigned(static_cast<std::uint64_t>(i), text, ec);
    }
    number_.clear();
    return ok;
  }

  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code& ec) {
    bool ok = put_unsigned(u, number_text(s), ec);
    number_.clear();
    return ok;
  }

  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    bool ok = std::isfinite(d) ? put_float(number_text(s), ec) : fail(ec, "number out of range");
    number_.clear();
    return ok;
  }

  bool on_bool(bool b, bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    if (t.kind == Kind::boolean) {
      *static_cast<bool*>(t.object) = b;
      return true;
    }
    if (t.kind == Kind::skip) return true;
    return fail(ec, fmt::format("invalid type: boolean `{}`, expected {}", b, expected(t)));
  }

  bool on_null(bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    if (t.kind == Kind::optional_string) {
      static_cast<std::optional<std::string>*>(t.object)->reset();
      return true;
    }
    if (t.kind == Kind::skip) return true;
    return fail(ec, fmt::format("invalid type: null, expected {}", expected(t)));
  }

  // Comments are refused by the parser options; these are never called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool fail(bj::error_code& ec, std::string why) {
    message = std::move(why);
    ec = bj::error::exception;
    return false;
  }

  std::string_view number_text(bj::string_view last) {
    if (number_.empty()) return {last.data(), last.size()};
    number_.append(last.data(), last.size());
    return number_;
  }

  // The target of the value that begins now.
  bool next(Target& out, bj::error_code& ec) {
    if (frames_.empty()) {
      out = root_;
      return true;
    }
    Frame& f = frames_.back();
    switch (f.target.kind) {
      case Kind::record:
        if (!f.array_form) {
          out = f.pending;
          return true;
        }
        if (f.count == f.target.record->fields.size()) {
          return fail(ec, fmt::format("trailing characters (expected struct {} with {} elements)",
                                      f.target.record->name, f.target.record->fields.size()));
        }
        out = f.target.record->fields[f.count++].target(f.target.object);
        return true;
      case Kind::list:
        ++f.count;
        out = f.target.element(f.target.object, {});
        return true;
      case Kind::map:
        out = f.pending;
        return true;
      default:
        out = Target{};
        return true;
    }
  }

  bool take_key(std::string_view key, bj::error_code& ec) {
    Frame& f = frames_.back();
    if (f.target.kind == Kind::map) {
      f.pending = f.target.element(f.target.object, key);
    } else if (f.target.kind == Kind::record) {
      const RecordType& type = *f.target.record;
      f.pending = Target{};
      for (std::size_t i = 0; i < type.fields.size(); ++i) {
        if (type.fields[i].name != key) continue;
        std::uint64_t bit = std::uint64_t{1} << i;
        if (f.seen & bit) return fail(ec, fmt::format("duplicate field `{}`", key));
        f.seen |= bit;
        f.pending = type.fields[i].target(f.target.object);
        break;
      }
    }
    return true;
  }

  bool put_string(std::string_view value, bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    if (t.kind == Kind::string) {
      static_cast<std::string*>(t.object)->assign(value);
      return true;
    }
    if (t.kind == Kind::optional_string) {
      static_cast<std::optional<std::string>*>(t.object)->emplace(value);
      return true;
    }
    if (t.kind == Kind::skip) return true;
    return fail(ec,
                fmt::format("invalid type: string {}, expected {}", quoted(value), expected(t)));
  }

  bool put_unsigned(std::uint64_t v, std::string_view text, bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    switch (t.kind) {
      case Kind::u64:
        *static_cast<std::uint64_t*>(t.object) = v;
        return true;
      case Kind::u32:
        if (v > std::numeric_limits<std::uint32_t>::max()) {
          return fail(ec, fmt::format("invalid value: integer `{}`, expected u32", v));
        }
        *static_cast<std::uint32_t*>(t.object) = static_cast<std::uint32_t>(v);
        return true;
      case Kind::skip:
        return true;
      default:
        return fail(ec, fmt::format("invalid type: integer `{}`, expected {}", text, expected(t)));
    }
  }

  bool put_negative(std::string_view text, bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    switch (t.kind) {
      case Kind::skip:
        return true;
      case Kind::u64:
      case Kind::u32:
        return fail(ec, fmt::format("invalid value: integer `{}`, expected {}", text, expected(t)));
      default:
        return fail(ec, fmt::format("invalid type: integer `{}`, expected {}", text, expected(t)));
    }
  }

  bool put_float(std::string_view text, bj::error_code& ec) {
    Target t;
    if (!next(t, ec)) return false;
    if (t.kind == Kind::skip) return true;
    return fail(ec,
                fmt::format("invalid type: floating point `{}`, expected {}", text, expected(t)));
  }

  Target root_;
  std::vector<Frame> frames_;
  std::string key_;     // a key delivered in parts
  std::string text_;    // a string delivered in parts
  std::string number_;  // a number delivered in parts
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The parser reports most malformed input as one "syntax" error; the byte it stopped at tells
// which kind it was.
std::string syntax_message(const bj::error_code& ec, std::string_view text, std::size_t at) {
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape) {
    return "lone surrogate in \\u escape";
  }
  if (ec == bj::error::expected_hex_digit) return "invalid \\u escape";
  if (ec == bj::error::object_too_large || ec == bj::error::array_too_large ||
      ec == bj::error::key_too_large || ec == bj::error::string_too_large) {
    return "value too large";
  }
  if (at >= text.size()) return "unexpected end of input";
  char c = text[at];
  if (c == ']' || c == '}') {
    std::size_t i = at;
    while (i > 0 && is_space(text[i - 1]))
      --i;
    if (i > 0 && text[i - 1] == ',') return "trailing comma";
  }
  if (is_digit(c) && at >= 1 && text[at - 1] == '0' &&
      (at < 2 || (!is_digit(text[at - 2]) && text[at - 2] != '.'))) {
    return "invalid number: leading zero";
  }
  if (c == '/') return "comments are not allowed";
  std::size_t backslashes = 0;
  while (backslashes < at && text[at - 1 - backslashes] == '\\')
    ++backslashes;
  if (backslashes % 2 == 1) return "invalid escape";
  if (at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u' && (text[at - 4] | 0x20) == 'd' &&
      std::string_view("89abAB").find(text[at - 3]) != std::string_view::npos) {
    return "lone surrogate in \\u escape";
  }
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20) return fmt::format("unexpected control character U+{:04X}", u);
  std::size_t n = utf8_sequence(text.substr(at));
  if (n == 0) return "invalid UTF-8";
  return fmt::format("unexpected character `{}`", text.substr(at, n));
}

std::string position(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, at - line_start + 1);
}

// Whether `text` is exactly one well-formed value nested at most kMaxDepth deep (numbers as the
// reader takes them).
bool well_formed(std::string_view text) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<Handler> parser(options, skip());
  bj::error_code ec;
  return parser.write_some(false, text.data(), text.size(), ec) == text.size() && !ec;
}

// The parser descends into every value it reads, skipped ones too, and so stops at a depth of its
// own. A value nested deeper than that can only lie in a skipped value (every target describes a
// shallower shape), and is skipped here without descending: every container that would open past
// the limit is checked by itself, innermost first, with the ones inside it already blanked out,
// and is then blanked out of the text as `null` padded with spaces (line breaks kept, so that
// positions in messages stay true). A container that is not well-formed is left as it is, for the
// parser to refuse there. Nothing when no value nests that deep.
std::optional<std::string> blank_out_deep_values(std::string_view text) {
  std::optional<std::string> out;
  std::vector<std::size_t> starts;  // open containers that lie past the limit, outermost first
  std::size_t depth = 0;            // open containers
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (depth % kMaxDepth == 0 && depth > 0) starts.push_back(i);
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      if (depth % kMaxDepth != 0 || depth == 0) continue;
      if (!out) out.emplace(text);
      std::size_t start = starts.back();
      starts.pop_back();
      std::string& t = *out;
      if (!well_formed(std::string_view(t).substr(start, i + 1 - start))) return out;
      for (std::size_t k = start; k <= i; ++k)
        if (t[k] != '\n') t[k] = ' ';
      t.replace(start, 4, "null");
    }
  }
  return out;
}

}  // namespace

Status read(std::string_view text, Target root) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error(fmt::format("byte-order mark before the value at {}", position(text, 0)));
  }
  std::optional<std::string> blanked = blank_out_deep_values(text);
  if (blanked) text = *blanked;
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<Handler> parser(options, root);
  bj::error_code ec;
  std::size_t at = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string why = parser.handler().message.empty() ? syntax_message(ec, text, at)
                                                       : std::move(parser.handler().message);
    return Error(fmt::format("{} at {}", why, position(text, at)));
  }
  if (at < text.size()) {
    return Error(fmt::format("trailing characters at {}", position(text, at)));
  }
  return {};
}

}  // namespace mg::json

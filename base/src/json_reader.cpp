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

// Deeper than any record we read. The parser recurses once per container, so it is never let
// much deeper than this; skipped values nest deeper without it (see read).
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
  bool object = false;      // an object, else an array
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
    if (!next(t, ec) || !within_depth(t, ec)) return false;
    switch (t.kind) {
      case Kind::skip:
      case Kind::record:
      case Kind::map:
        frames_.push_back({t, true});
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
    if (!next(t, ec) || !within_depth(t, ec)) return false;
    switch (t.kind) {
      case Kind::skip:
      case Kind::list:
        frames_.push_back({t});
        return true;
      case Kind::record:
        frames_.push_back({t, false, true});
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

  // Containers open.
  std::size_t depth() const { return frames_.size(); }

  // The closing brackets of the containers open in the skipped value being read, outermost
  // first; none when the innermost container is a target's.
  void skipped_closers(std::string& out) const {
    std::size_t i = frames_.size();
    while (i > 0 && frames_[i - 1].target.kind == Kind::skip)
      --i;
    out.clear();
    for (; i < frames_.size(); ++i)
      out += frames_[i].object ? '}' : ']';
  }

 private:
  // Targets nest at most kMaxDepth deep; only a skipped value's container may open past that, and
  // the reader checks its content without the parser.
  bool within_depth(const Target& t, bj::error_code& ec) {
    if (frames_.size() < kMaxDepth || t.kind == Kind::skip) return true;
    return fail(ec, "recursion limit exceeded");
  }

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

// The position of the next bracket, from `from` on, that would open a container past the parser's
// depth, counting `depth` containers open at `from` (which lies outside any string); npos when
// there is none. Where the text before it is not well-formed the count can be wrong, but the
// parser then stops before it.
std::size_t next_too_deep(std::string_view text, std::size_t from, std::size_t depth) {
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (depth == kMaxDepth) return i;
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Checks what is left of a skipped value whose containers are open, without descending: `open`
// holds the closing bracket each of them waits for, outermost first, and `at` lies just past the
// opening bracket of the innermost. The containers are followed with `open` as the only stack, so
// any depth is fine. Strings, numbers and literals are each read by `scalars`, a parser of single
// values, so that they are held to the rules (and messages) of the main parser. On success `at`
// lies just past the outermost container's end; otherwise at the byte that is wrong, and `why`
// says what it is.
bool check_skipped(std::string_view text, std::string& open, std::size_t& at,
                   bj::basic_parser<Handler>& scalars, std::string& why) {
  auto refuse = [&] {
    why = syntax_message(bj::error::syntax, text, at);
    return false;
  };
  auto scalar = [&] {
    scalars.reset();
    bj::error_code ec;
    at += scalars.write_some(false, text.data() + at, text.size() - at, ec);
    if (!ec) return true;
    why = scalars.handler().message.empty() ? syntax_message(ec, text, at)
                                            : std::move(scalars.handler().message);
    return false;
  };
  enum class Want { first, key, colon, value, next };
  Want want = Want::first;  // just past an opening bracket
  for (;;) {
    while (at < text.size() && is_space(text[at]))
      ++at;
    if (at == text.size()) return refuse();
    char c = text[at];
    switch (want) {
      case Want::first:
        if (c == open.back()) break;
        want = open.back() == '}' ? Want::key : Want::value;
        continue;
      case Want::key:
        if (c != '"') return refuse();
        if (!scalar()) return false;
        want = Want::colon;
        continue;
      case Want::colon:
        if (c != ':') return refuse();
        ++at;
        want = Want::value;
        continue;
      case Want::value:
        if (c == '[' || c == '{') {
          open.push_back(c == '[' ? ']' : '}');
          ++at;
          want = Want::first;
          continue;
        }
        if (!scalar()) return false;
        want = Want::next;
        continue;
      case Want::next:
        if (c == ',') {
          ++at;
          want = open.back() == '}' ? Want::key : Want::value;
          continue;
        }
        if (c != open.back()) return refuse();
        break;
    }
    // `c` closes the innermost open container.
    ++at;
    open.pop_back();
    if (open.empty()) return true;
    want = Want::next;
  }
}

}  // namespace

Status read(std::string_view text, Target root) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error(fmt::format("byte-order mark before the value at {}", position(text, 0)));
  }
  // The parser descends into every value it reads, skipped ones too, so it is kept to a depth
  // where its recursion is safe: one more than targets go, the extra level for a container opened
  // in a skipped value. The text is given to it in pieces, each ending at such a container's
  // bracket; check_skipped reads the rest of that skipped value, and the parser is then handed
  // the closing brackets of the containers it has open in that value, as if the value had ended
  // there. The text itself is never changed. Each byte is scanned once and read once, by the
  // parser or by check_skipped; besides, each piece costs the parser a walk through the
  // containers it has open (at most kMaxDepth + 1), and a piece ends only where it has just
  // opened every container of a skipped value down to that depth, so this stays within the
  // brackets read unless targets themselves nest nearly that deep.
  bj::parse_options options;
  options.max_depth = kMaxDepth + 1;
  bj::basic_parser<Handler> parser(options, root);
  std::optional<bj::basic_parser<Handler>> scalars;
  std::string open;
  std::string closers;
  std::size_t pos = 0;
  for (;;) {
    std::size_t deep = next_too_deep(text, pos, parser.handler().depth());
    bool last = deep == std::string_view::npos;
    std::size_t end = last ? text.size() : deep + 1;
    bj::error_code ec;
    std::size_t at = pos + parser.write_some(!last, text.data() + pos, end - pos, ec);
    if (ec) {
      std::string why = parser.handler().message.empty() ? syntax_message(ec, text, at)
                                                         : std::move(parser.handler().message);
      return Error(fmt::format("{} at {}", why, position(text, at)));
    }
    if (at < end) {
      return Error(fmt::format("trailing characters at {}", position(text, at)));
    }
    if (last) return {};
    // The handler took the container at `deep` (a target's would have been refused), so it lies
    // in a skipped value.
    parser.handler().skipped_closers(open);
    closers.assign(open.rbegin(), open.rend());
    if (!scalars) scalars.emplace(options, skip());
    std::string why;
    pos = deep + 1;
    if (!check_skipped(text, open, pos, *scalars, why)) {
      return Error(fmt::format("{} at {}", why, position(text, pos)));
    }
    // Only skipped containers close here, which the handler never refuses; were it to, the
    // error would stay with the parser and end the next piece.
    parser.write_some(true, closers.data(), closers.size(), ec);
  }
}

}  // namespace mg::json

/*
 * Reads and writes the launcher settings file. parse_settings drives Boost.JSON's push parser with
 * SettingsHandler, which fills a Settings from either an object keyed by the six names or an array
 * of their values in kFields order, and keeps a message saying why it refused. settings_json
 * writes the record back as an object in that order. save_settings writes it to a 0600 temporary
 * file, syncs and closes it, then renames it over the target. load_settings yields default
 * Settings when reading or parsing fails.
 */
#include "main/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "mg/base/file.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// A name's index is its field number in the handler: 0 lang, 1 install_dir, 2 account, 3 token, 4
// expires, 5 performance; the array form takes values in this order.
constexpr std::array<std::string_view, 6> kFields = {"lang",  "install_dir", "account",
                                                     "token", "expires",     "performance"};

// Push-parser handler for the settings record: an object of the six members (others skipped,
// a known member twice refused) or an array of their values in declared order.
class SettingsHandler {
 public:
  // basic_parser reads these limits from the handler; the largest value leaves sizes unlimited.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Set by fail; parse_settings reports it in place of the parser's own message.
  Settings settings;
  std::string problem;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // depth_ counts open containers, and 1 means directly inside the record. A container as a
  // member's value is allowed only for an unknown member of the object form; skipping() never
  // holds in the array form, so there it is always refused.
  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      form_ = Form::object;
    } else if (depth_ == 1 && !skipping()) {
      return fail(ec, "a member has the wrong type");
    }
    ++depth_;
    return true;
  }
  // Once a skipped member's value closes, field_ is cleared so that no value is taken without a
  // new key.
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    if (depth_ == 1) field_ = kNone;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) {
      form_ = Form::array;
      // field_ becomes a running index: each value fills the next field.
      field_ = 0;
    } else if (depth_ == 1 && !skipping()) {
      return fail(ec, "a member has the wrong type");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    if (depth_ == 1) field_ = kNone;
    return true;
  }

  // Key pieces at depth 1 collect in key_ until on_key brings the last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  // Keys of nested objects are ignored. An unknown key leaves field_ at kSkip. A known key seen
  // twice fails, so {"lang":"a","lang":"b"} is refused.
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    field_ = kSkip;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key_ == kFields[i]) {
        if (seen_[i]) return fail(ec, "duplicate field `" + key_ + "`");
        seen_[i] = true;
        field_ = int(i);
      }
    }
    key_.clear();
    return true;
  }

  // Only strings at depth 1 are gathered; deeper ones belong to a skipped member.
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!at_member()) return true;
    text_.append(s.data(), s.size());
    std::string v = std::move(text_);
    text_.clear();
    int f = take_field(ec);
    // kSkip drops the unknown member's value and parsing goes on; kFailed has set ec, so false
    // stops the parser.
    if (f < 0) return f == kSkip || !ec;
    // Strings fill fields 0 to 3; a string for expires or performance is a type error.
    switch (f) {
      case 0:
        settings.lang = std::move(v);
        return true;
      case 1:
        settings.install_dir = std::filesystem::path(std::move(v));
        return true;
      case 2:
        settings.account = std::move(v);
        return true;
      case 3:
        settings.token = std::move(v);
        return true;
      default:
        return fail(ec, "a member has the wrong type");
    }
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view text, json::error_code& ec) {
    // Negative values are refused, and the text check also refuses "-0", which reads as zero.
    if (v < 0 || (v == 0 && !text.empty() && text.front() == '-')) return number(ec, false, 0);
    return number(ec, true, std::uint64_t(v));
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
    return number(ec, true, v);
  }
  // A fraction or exponent, such as 1e3, arrives as a double and is refused for expires.
  bool on_double(double, json::string_view, json::error_code& ec) { return number(ec, false, 0); }

  bool on_bool(bool b, json::error_code& ec) {
    if (!at_member()) return true;
    int f = take_field(ec);
    if (f < 0) return f == kSkip || !ec;
    if (f != 5) return fail(ec, "a member has the wrong type");
    settings.performance = b;
    return true;
  }
  bool on_null(json::error_code& ec) {
    if (!at_member()) return true;
    int f = take_field(ec);
    if (f < 0) return f == kSkip || !ec;
    // Only install_dir takes null, which clears it so that resolve_install_dir picks the default
    // folder.
    if (f != 1) return fail(ec, "a member has the wrong type");
    settings.install_dir.reset();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Only a top-level container sets form_, so none means the document was a bare scalar.
  bool top_level_scalar() const { return form_ == Form::none; }

 private:
  enum class Form { none, object, array };
  // Negative, so they never collide with the field indexes 0 to 5.
  static constexpr int kNone = -1;
  static constexpr int kSkip = -2;
  static constexpr int kFailed = -3;

  bool skipping() const { return form_ == Form::object && field_ == kSkip; }
  // A scalar that belongs to the record itself (not nested inside a skipped member).
  bool at_member() const { return depth_ == 1; }

  // The field this scalar fills, kSkip for an unknown member, kFailed with ec set otherwise.
  int take_field(json::error_code& ec) {
    // Each key selects one field, consumed by the single value that follows it.
    if (form_ == Form::object) {
      int f = field_;
      field_ = kNone;
      return f;
    }
    // A seventh value fails; with fewer than six, the rest keep their defaults.
    if (field_ >= int(kFields.size())) {
      fail(ec, "more than six values");
      return kFailed;
    }
    return field_++;
  }
  bool number(json::error_code& ec, bool non_negative_integer, std::uint64_t v) {
    if (!at_member()) return true;
    int f = take_field(ec);
    if (f < 0) return f == kSkip || !ec;
    // Only field 4, expires, takes a number, and only a non-negative integer.
    if (f != 4 || !non_negative_integer) return fail(ec, "a member has the wrong type");
    settings.expires = v;
    return true;
  }
  bool fail(json::error_code& ec, std::string why) {
    problem = std::move(why);
    // Any error code stops the parser; problem carries the actual reason.
    ec = json::error::syntax;
    return false;
  }

  Form form_ = Form::none;
  int depth_ = 0;
  // In the object form, the field named by the last key; in the array form, the next field to
  // fill.
  int field_ = kNone;
  std::array<bool, 6> seen_{};
  std::string key_;
  std::string text_;
};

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

// Strict UTF-8: overlong forms, surrogates and code points above 0x10FFFF are refused. For
// example, C0 80 decodes to 0 in two bytes, below 0x80, so it fails.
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
    // A lead byte whose continuation bytes run past the end is refused.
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
  json::basic_parser<SettingsHandler> parser(json::parse_options{});
  json::error_code ec;
  // With more set to false the text counts as complete; the parser stops after one document, so n
  // short of the size means text follows it.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!parser.handler().problem.empty()) return Error(parser.handler().problem);
    return Error(ec.message());
  }
  if (n != text.size()) return Error("trailing characters");
  // A bare scalar such as 5 parses but is not a record.
  if (parser.handler().top_level_scalar()) return Error("not an object or an array");
  return std::move(parser.handler().settings);
}

Settings load_settings(const std::filesystem::path& path) {
  auto text = read_file(path);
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
    // JSON text must be UTF-8, so a path whose native bytes are not valid UTF-8 fails the save.
    if (!is_valid_utf8(p)) return Error("path contains invalid UTF-8 characters");
    out += json_quote(p);
  } else {
    out += "null";
  }
  out += ",\n  \"account\": ";
  out += json_quote(s.account);
  out += ",\n  \"token\": ";
  out += json_quote(s.token);
  // The doubled brace writes the closing brace itself.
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
  std::filesystem::path tmp = path;
  // The temporary file sits next to the target, for example settings.json gives settings.tmp, so
  // the rename stays on one file system.
  tmp.replace_extension("tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // An older temporary file may have been created with a wider mode.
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
  // The sync comes before the rename so that the renamed file has its content on disk. A close
  // error counts only when the sync succeeded, which keeps the first errno.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err);
  // The rename replaces the target in one step, so a reader sees the old file or the new one,
  // never a partial write.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  return {};
}

}  // namespace mg::launcher

/*
 * Parses the text the relay sends for each page call and builds the script that carries the answer
 * back. parse_page_call reads the token line and the call-id line first, and only when both hold
 * does it produce a PageCall. The message is parsed after that and its failure is kept inside the
 * PageCall, so a malformed body can still be answered at the right address. answer_script wraps ok
 * and value as JSON and passes every text through ascii_json_string, so the script it returns
 * holds only ASCII.
 */
#include "page_message.hpp"

#include <fmt/format.h>

#include <charconv>

#include "mg/base/utf8.hpp"

namespace mg::shell {

namespace json = boost::json;

namespace {

// Cuts `text` at its first line break: the part before it, and the rest after it.
std::optional<std::string_view> take_line(std::string_view& text) {
  // Only '\n' cuts, so a '\r' before it stays in the line: a CRLF token line is 33 characters and
  // fails is_token.
  auto cut = text.find('\n');
  // Without a break the line is not complete. For the sender line this makes the message
  // malformed; for the token or id it leaves the call unanswerable.
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, cut);
  text.remove_prefix(cut + 1);
  return line;
}

bool is_token(std::string_view s) {
  // Exactly 32 lower-case hex characters, the form the relay builds its token in; upper-case hex
  // is refused.
  if (s.size() != kTokenLength) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> call_id(std::string_view s) {
  // Decimal digits as a page's number prints them: no sign, no leading zero.
  if (s.empty() || s.front() == '0') return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  // from_chars still fails when the digits pass 64 bits, and ids above 2^53 − 1 are refused as
  // well, so 9007199254740992 yields nothing.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size() || id > kMaxCallId) return std::nullopt;
  return id;
}

Result<PageMessage> parse_message(std::string_view text) {
  // The third line is the sender's address. The JSON message is everything after it and may itself
  // span several lines.
  auto sender = take_line(text);
  if (!sender) return Error(kMalformedMessage);
  boost::system::error_code ec;
  json::value message = json::parse(text, ec);
  // A JSON parse error and a top level that is not an object both leave obj null, and both end in
  // the malformed rejection.
  const json::object* obj = ec ? nullptr : message.if_object();
  const json::value* cmd = obj ? obj->if_contains("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return Error(kMalformedMessage);
  PageMessage out{std::string(*sender), std::string(cmd->get_string()), {}};
  // A missing args key leaves the empty object. "args": null is present but is not an object, so
  // it is refused with the command's name.
  if (const json::value* a = obj->if_contains("args")) {
    if (!a->is_object()) {
      return Error::format("invalid arguments of command {}: expected an object", out.command);
    }
    out.args = a->get_object();
  }
  return out;
}

}  // namespace

std::optional<PageCall> parse_page_call(std::string_view text) {
  auto token = take_line(text);
  // With a bad token or id no answer can be addressed, so the call yields nothing instead of a
  // rejection.
  if (!token || !is_token(*token)) return std::nullopt;
  auto id_text = take_line(text);
  auto id = id_text ? call_id(*id_text) : std::nullopt;
  if (!id) return std::nullopt;
  return PageCall{AnswerAddress{std::string(*token), *id}, parse_message(text)};
}

std::string answer_script(const AnswerAddress& to, bool ok, const json::value& value) {
  // The answer goes to the relay as JSON text, for example {"ok":true,"value":1}, which is then
  // quoted once more as a string argument.
  std::string answer = json::serialize(json::object{{"ok", ok}, {"value", value}});
  return fmt::format("{}({},{},{});", kAnswerFunction, ascii_json_string(to.token), to.call,
                     ascii_json_string(answer));
}

std::string ascii_json_string(std::string_view text) {
  std::string valid;
  // Ill-formed input is replaced first, so utf8_decode below only ever sees well-formed sequences.
  if (!is_valid_utf8(text)) {
    valid = utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  auto unit = [&out](unsigned u) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", u); };
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      text.remove_prefix(1);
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
        default:
          if (c < 0x20 || c == 0x7f) {
            unit(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    auto [cp, len] = utf8_decode(text);
    text.remove_prefix(len);
    if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace mg::shell

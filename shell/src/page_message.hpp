// A page's call as the bridge's relay sends it, and the answer the window sends back. Free of the
// toolkit.
//
// A call is one text: "<token>\n<call id>\n<address of the sending document>\n<message>", the
// message being JSON {"cmd": name, "args"?: object}. The token is the relay's own for its
// document, the call id the relay's number for the call; together they say where the answer
// goes. The answer is a script, evaluated in the relay's script world, that calls the relay's
// answer function with the token, the id and the answer's JSON text {ok, value}.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::shell {

// The rejection of a call that is not such a message.
inline constexpr const char* kMalformedMessage = "malformed command message";
// The relay's answer function, a global of its script world only.
inline constexpr const char* kAnswerFunction = "__hearthAnswer";
// The token's length: 16 random bytes as lower-case hex.
inline constexpr std::size_t kTokenLength = 32;
// The largest call id the relay uses: the largest integer a page's number holds exactly.
inline constexpr std::uint64_t kMaxCallId = (std::uint64_t(1) << 53) - 1;

// Where the answer to a call goes.
struct AnswerAddress {
  std::string token;
  std::uint64_t call = 0;
};

struct PageMessage {
  std::string sender;  // the address of the document that made the call
  std::string command;
  boost::json::object args;  // empty when the message has none
};

struct PageCall {
  AnswerAddress answer_to;
  // The error's message is the rejection text the page gets: kMalformedMessage, or
  // "invalid arguments of command {}: expected an object".
  Result<PageMessage> message;
};

// Nothing when the text does not say where to answer (no token and call id of the relay's form):
// such a call cannot be answered, and the relay never sends one.
std::optional<PageCall> parse_page_call(std::string_view text);

// The script that gives the relay the answer to one call.
std::string answer_script(const AnswerAddress& to, bool ok, const boost::json::value& value);

// `text` as a JSON string of ASCII characters only, which is a script's string literal as well:
// every other character as \u escapes, each ill-formed part of the UTF-8 as one U+FFFD. The
// script then means the same whatever its reader takes its bytes for.
std::string ascii_json_string(std::string_view text);

}  // namespace mg::shell

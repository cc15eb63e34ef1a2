// A page's call as the bridge's relay sends it: "<address of the sending document>\n<message>",
// the message being JSON {"cmd": name, "args"?: object}. Free of the toolkit.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::shell {

// The rejection of a call that is not such a message.
inline constexpr const char* kMalformedMessage = "malformed command message";

struct PageMessage {
  std::string sender;  // the address of the document that made the call
  std::string command;
  boost::json::object args;  // empty when the message has none
};

// The error's message is the rejection text the page gets: kMalformedMessage, or
// "invalid arguments of command {}: expected an object".
Result<PageMessage> parse_page_message(std::string_view text);

}  // namespace mg::shell

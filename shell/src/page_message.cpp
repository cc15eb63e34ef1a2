#include "page_message.hpp"

namespace mg::shell {

namespace json = boost::json;

Result<PageMessage> parse_page_message(std::string_view text) {
  auto cut = text.find('\n');
  if (cut == std::string_view::npos) return Error(kMalformedMessage);
  boost::system::error_code ec;
  json::value message = json::parse(text.substr(cut + 1), ec);
  const json::object* obj = ec ? nullptr : message.if_object();
  const json::value* cmd = obj ? obj->if_contains("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return Error(kMalformedMessage);
  PageMessage out{std::string(text.substr(0, cut)), std::string(cmd->get_string()), {}};
  if (const json::value* a = obj->if_contains("args")) {
    if (!a->is_object()) {
      return Error::format("invalid arguments of command {}: expected an object", out.command);
    }
    out.args = a->get_object();
  }
  return out;
}

}  // namespace mg::shell

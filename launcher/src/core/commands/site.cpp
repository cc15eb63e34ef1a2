// The commands whose work is one call of the game site: login, news, config, status, players.
#include <array>

#include "core/commands/commands.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/settings_store.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// True for the code points in Unicode's White_Space property: tab through carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 through U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The GET carries no token, so it reads only what the site serves without a session.
Task<Answer> site_get(Core& core, std::string path) {
  co_return co_await core.state().api.get(std::move(path), std::nullopt);
}

}  // namespace

// The front is trimmed by decoding forward. The back is trimmed by stepping back over continuation
// bytes to a lead byte, never going past begin. Example: "ab" followed by U+3000 (E3 80 80): start
// falls back from the last 80 to E3, the decoded code point is 0x3000, and end moves to that lead
// byte, leaving "ab".
std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = utf8_decode(s.substr(begin));
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  // Because end never passes begin, a string made only of white space comes back empty.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_utf8_continuation(s[start]))
      --start;
    auto [cp, len] = utf8_decode(s.substr(start));
    if (!is_white_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

Task<Answer> cmd_login(Core& core, json::object args) {
  CO_TRY_INTO(std::string account, arg_string(args, "login", "account"));
  CO_TRY_INTO(std::string password, arg_string(args, "login", "password"));
  // Only the account is trimmed; the password is sent exactly as typed.
  account = trim_white_space(account);
  json::object body;
  body["account"] = account;
  body["password"] = password;
  CO_TRY_INTO(json::value reply,
              co_await core.state().api.post("/api/login", std::move(body), std::nullopt));
  const json::object* obj = reply.if_object();
  auto member = [&](std::string_view key) -> const json::value* {
    return obj ? obj->if_contains(key) : nullptr;
  };
  json::object answer;
  {
    auto settings = core.state().settings.lock();
    const json::value* a = member("account");
    // The account the site returns replaces the typed one; the typed one is kept when the reply
    // has none. A missing token is stored as empty.
    settings->account = a && a->is_string() ? std::string(a->get_string()) : account;
    const json::value* t = member("token");
    settings->token = t && t->is_string() ? std::string(t->get_string()) : std::string();
    const json::value* e = member("expires");
    // Boost.JSON may store a non-negative number as int64, so both forms are accepted: 1700 in
    // either form becomes 1700, while -5, a missing value or a non-integer becomes 0.
    if (e && e->is_uint64()) {
      settings->expires = e->get_uint64();
    } else if (e && e->is_int64() && e->get_int64() >= 0) {
      settings->expires = std::uint64_t(e->get_int64());
    } else {
      settings->expires = 0;
    }
    answer["account"] = settings->account;
  }
  // A failed save keeps the login for this run.
  auto launcher = core.shared_state();
  auto save = [launcher] { (void)store_settings(*launcher); };
  co_await run_blocking(std::move(save));
  co_return json::value(std::move(answer));
}

// news, config and status are the same public GET on different paths.
Task<Answer> cmd_news(Core& core, json::object) {
  return site_get(core, "/api/news");
}
Task<Answer> cmd_config(Core& core, json::object) {
  return site_get(core, "/api/config");
}
Task<Answer> cmd_status(Core& core, json::object) {
  return site_get(core, "/api/status");
}

Task<Answer> cmd_players(Core& core, json::object) {
  // Without a session, the error from require_session is the answer, and the site is not called.
  CO_TRY_INTO(Session session, require_session(core.framework(), core.state()));
  co_return co_await core.state().api.get("/api/players", std::move(session.token));
}

}  // namespace mg::launcher

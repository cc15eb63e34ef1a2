// What the window's end of the bridge reads out of a page's call, before it judges it.
#include "page_message.hpp"

#include <gtest/gtest.h>

namespace mg::shell {
namespace {

namespace json = boost::json;

TEST(PageMessage, ReadsSenderCommandAndArguments) {
  struct {
    std::string_view text;
    const char* sender;
    const char* command;
    const char* args;  // JSON
  } cases[] = {
      {"hearth://localhost/index.html\n{\"cmd\":\"boot\",\"args\":{\"a\":1}}",
       "hearth://localhost/index.html", "boot", R"({"a":1})"},
      {"hearth://localhost/\n{\"cmd\":\"hearth:window|close\"}", "hearth://localhost/",
       "hearth:window|close", "{}"},
      // Only the first line break divides; the message's own text may hold more.
      {"https://x.example/\n{\"args\":{\"t\":\"a\\nb\"},\"cmd\":\"log\",\"extra\":[]}",
       "https://x.example/", "log", R"({"t":"a\nb"})"},
      {"\n{\"cmd\":\"\"}", "", "", "{}"},
      {"about:blank\n {\"cmd\":\"x\",\"args\":{}} ", "about:blank", "x", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PageMessage m = MUST(parse_page_message(c.text));
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.command, c.command);
    EXPECT_EQ(json::value(m.args), json::parse(c.args));
  }
}

TEST(PageMessage, RejectsWhatTheRelayNeverSends) {
  const std::string bad_args = "invalid arguments of command boot: expected an object";
  struct {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"", kMalformedMessage},
      {"{\"cmd\":\"boot\"}", kMalformedMessage},  // no sender line
      {"hearth://localhost/\n", kMalformedMessage},
      {"hearth://localhost/\n{\"cmd\":\"boot\"", kMalformedMessage},
      {"hearth://localhost/\n{\"cmd\":\"boot\"} {}", kMalformedMessage},
      {"hearth://localhost/\n[\"boot\"]", kMalformedMessage},
      {"hearth://localhost/\n\"boot\"", kMalformedMessage},
      {"hearth://localhost/\n{\"command\":\"boot\"}", kMalformedMessage},
      {"hearth://localhost/\n{\"cmd\":7}", kMalformedMessage},
      {"hearth://localhost/\n{\"cmd\":null}", kMalformedMessage},
      {"hearth://localhost/\n{\"cmd\":\"boot\",\"args\":[1]}", bad_args},
      {"hearth://localhost/\n{\"cmd\":\"boot\",\"args\":null}", bad_args},
      {"hearth://localhost/\n{\"cmd\":\"boot\",\"args\":\"{}\"}", bad_args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_page_message(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().full(), c.message);
  }
}

}  // namespace
}  // namespace mg::shell

// What the window's end of the bridge reads out of a page's call before it judges it, and the
// answer script it sends back.
#include "page_message.hpp"

#include <gtest/gtest.h>

namespace mg::shell {
namespace {

namespace json = boost::json;

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(PageMessage, ReadsWhereToAnswerSenderCommandAndArguments) {
  const std::string head = kToken + "\n7\n";
  struct {
    std::string text;
    std::uint64_t id;
    const char* sender;
    const char* command;
    const char* args;  // JSON
  } cases[] = {
      {head + "hearth://localhost/index.html\n{\"cmd\":\"boot\",\"args\":{\"a\":1}}", 7,
       "hearth://localhost/index.html", "boot", R"({"a":1})"},
      {head + "hearth://localhost/\n{\"cmd\":\"hearth:window|close\"}", 7, "hearth://localhost/",
       "hearth:window|close", "{}"},
      // Only the first line breaks divide; the message's own text may hold more.
      {head + "https://x.example/\n{\"args\":{\"t\":\"a\\nb\"},\"cmd\":\"log\",\"extra\":[]}", 7,
       "https://x.example/", "log", R"({"t":"a\nb"})"},
      {head + "\n{\"cmd\":\"\"}", 7, "", "", "{}"},
      {head + "about:blank\n {\"cmd\":\"x\",\"args\":{}} ", 7, "about:blank", "x", "{}"},
      {kToken + "\n9007199254740991\nhearth://localhost/\n{\"cmd\":\"boot\"}", 9007199254740991u,
       "hearth://localhost/", "boot", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_page_call(c.text);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->answer_to.token, kToken);
    EXPECT_EQ(call->answer_to.call, c.id);
    PageMessage m = MUST(std::move(call->message));
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.command, c.command);
    EXPECT_EQ(json::value(m.args), json::parse(c.args));
  }
}

TEST(PageMessage, ACallThatSaysNowhereToAnswerIsDropped) {
  const std::string rest = "\nhearth://localhost/\n{\"cmd\":\"boot\"}";
  const std::string cases[] = {
      "",
      "hearth://localhost/\n{\"cmd\":\"boot\"}",  // the form before tokens
      kToken,
      kToken + "\n",
      kToken + "\n7",
      "\n7" + rest,
      kToken.substr(1) + "\n7" + rest,               // too short
      kToken + "0\n7" + rest,                        // too long
      "0123456789ABCDEF0123456789ABCDEF\n7" + rest,  // upper case
      "0123456789abcdef0123456789abcdeg\n7" + rest,
      kToken + "\n0" + rest,
      kToken + "\n07" + rest,
      kToken + "\n-7" + rest,
      kToken + "\n+7" + rest,
      kToken + "\n7.0" + rest,
      kToken + "\n 7" + rest,
      kToken + "\n9007199254740992" + rest,  // beyond what the page's numbers hold exactly
      kToken + "\n99999999999999999999999" + rest,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_page_call(text));
  }
}

TEST(PageMessage, RejectsMessagesTheRelayNeverSends) {
  const std::string bad_args = "invalid arguments of command boot: expected an object";
  const std::string head = kToken + "\n3\n";
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {head, kMalformedMessage},
      {head + "{\"cmd\":\"boot\"}", kMalformedMessage},  // no sender line
      {head + "hearth://localhost/\n", kMalformedMessage},
      {head + "hearth://localhost/\n{\"cmd\":\"boot\"", kMalformedMessage},
      {head + "hearth://localhost/\n{\"cmd\":\"boot\"} {}", kMalformedMessage},
      {head + "hearth://localhost/\n[\"boot\"]", kMalformedMessage},
      {head + "hearth://localhost/\n\"boot\"", kMalformedMessage},
      {head + "hearth://localhost/\n{\"command\":\"boot\"}", kMalformedMessage},
      {head + "hearth://localhost/\n{\"cmd\":7}", kMalformedMessage},
      {head + "hearth://localhost/\n{\"cmd\":null}", kMalformedMessage},
      {head + "hearth://localhost/\n{\"cmd\":\"boot\",\"args\":[1]}", bad_args},
      {head + "hearth://localhost/\n{\"cmd\":\"boot\",\"args\":null}", bad_args},
      {head + "hearth://localhost/\n{\"cmd\":\"boot\",\"args\":\"{}\"}", bad_args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_page_call(c.text);
    // Still answerable: the rejection goes back to the call.
    ASSERT_TRUE(call);
    EXPECT_EQ(call->answer_to.call, 3u);
    ASSERT_FALSE(call->message);
    EXPECT_EQ(call->message.error().full(), c.message);
  }
}

TEST(PageMessage, AnswerScriptsAreAsciiAndCarryTheAnswerExactly) {
  AnswerAddress to{kToken, 42};
  EXPECT_EQ(
      answer_script(to, true, json::value("/a/c")),
      "__hearthAnswer(\"" + kToken + "\",42,\"{\\\"ok\\\":true,\\\"value\\\":\\\"/a/c\\\"}\");");
  EXPECT_EQ(answer_script(to, false, json::value(nullptr)),
            "__hearthAnswer(\"" + kToken + "\",42,\"{\\\"ok\\\":false,\\\"value\\\":null}\");");

  struct {
    std::string text;
    const char* literal;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       R"("nul\u0000bell\u0007del\u007f")"},
      {"</script><!--", R"("</script><!--")"},
      {"ä→", R"("\u00e4\u2192")"},
      // Line and paragraph separators: once not allowed raw in a script's string.
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xf0\x9f\x94\xa5", R"("\ud83d\udd25")"},
      // Ill-formed UTF-8 (a name from the file system, say): each bad part one U+FFFD.
      {"caf\xe9!", R"("caf\ufffd!")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80x", R"("\ufffd\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string literal = ascii_json_string(c.text);
    EXPECT_EQ(literal, c.literal);
    for (char ch : literal)
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << int(static_cast<unsigned char>(ch));
  }
  // It is JSON: read back, it is the text (made valid).
  std::string text = "x\"\\\n\x01 ä→\xf0\x9f\x94\xa5 end";
  EXPECT_EQ(json::parse(ascii_json_string(text)).as_string(), text);
}

}  // namespace
}  // namespace mg::shell

#include "mg/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace mg::json {
namespace {

struct Item {
  std::string text;
  std::optional<std::string> note;
  std::uint64_t big = 0;
  std::uint32_t small = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, std::uint64_t> map;
};

Target text_target(std::string& s) {
  return string(s);
}
Target u64_target(std::uint64_t& v) {
  return u64(v);
}
Target list_target(std::vector<std::string>& l) {
  return list<text_target>(l);
}
Target map_target(std::map<std::string, std::uint64_t>& m) {
  return map<u64_target>(m);
}

constexpr Field kItemFields[] = {
    field<&Item::text>("text"),
    field<&Item::note>("note"),
    field<&Item::big>("big"),
    field<&Item::small>("small"),
    field<&Item::flag>("flag"),
    field<&Item::list, list_target>("list"),
    field<&Item::map, map_target>("map"),
};
constexpr RecordType kItemType{"Item", kItemFields, true};

Result<Item> read_item(std::string_view text) {
  Item item;
  TRY(read(text, record(&item, kItemType)));
  return item;
}

std::string nested(int depth, std::string_view inner) {
  return std::string(std::size_t(depth), '[') + std::string(inner) +
         std::string(std::size_t(depth), ']');
}

TEST(JsonReader, AcceptsTheGrammar) {
  struct Case {
    std::string text;
    std::function<void(const Item&)> check;
  };
  const Case cases[] = {
      {R"({"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       [](const Item& i) { EXPECT_EQ(i.text, "a\"\\/\b\f\n\r\t\u00e9\U0001F600"); }},
      {" \t\r\n{\"big\":18446744073709551615,\"small\":4294967295} \n",
       [](const Item& i) {
         EXPECT_EQ(i.big, 18446744073709551615ull);
         EXPECT_EQ(i.small, 4294967295u);
       }},
      {R"({"note":null,"flag":true})",
       [](const Item& i) {
         EXPECT_FALSE(i.note);
         EXPECT_TRUE(i.flag);
       }},
      {R"({"note":"n","list":["x","y"],"map":{"k":1,"k":2,"j":3}})",
       [](const Item& i) {
         EXPECT_EQ(i.note, "n");
         EXPECT_EQ(i.list, (std::vector<std::string>{"x", "y"}));
         // A map key given twice keeps the later value.
         EXPECT_EQ(i.map, (std::map<std::string, std::uint64_t>{{"j", 3}, {"k", 2}}));
       }},
      // The array form, in declared order, ending early (the type takes defaults).
      {R"(["t",null,7])", [](const Item& i) { EXPECT_EQ(i.big, 7u); }},
      // Unknown keys are skipped whatever they hold: any number, any depth.
      {R"({"x":-0.5e-400,"y":-12,"z":1E+2,"w":[{}],"text":"t"})",
       [](const Item& i) { EXPECT_EQ(i.text, "t"); }},
      {R"({"x":)" + nested(127, "0") + R"(,"text":"t"})",
       [](const Item& i) { EXPECT_EQ(i.text, "t"); }},
      {R"({"x":)" + nested(20000, R"({"a":"\u0041"})") + R"(,"text":"t"})",
       [](const Item& i) { EXPECT_EQ(i.text, "t"); }},
  };
  for (const auto& c : cases) {
    auto got = read_item(c.text);
    ASSERT_TRUE(got.ok()) << c.text.substr(0, 80) << ": " << got.error().full();
    c.check(*got);
  }
}

TEST(JsonReader, RefusesWithWhereAndWhy) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "byte-order mark before the value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"big":-0})", "invalid type: floating point `-0`, expected u64 at line 1 column 10"},
      {R"({"big":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {R"({"big":1e2})", "invalid type: floating point `1e2`, expected u64 at line 1 column 11"},
      {R"({"big":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 28"},
      {R"({"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"big":01})", "invalid number: leading zero at line 1 column 9"},
      {R"({"x":1e999})", "number out of range at line 1 column 11"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"text":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"text":"\u12"})", "invalid \\u escape at line 1 column 14"},
      {R"({"text":"\ud800"})", "lone surrogate in \\u escape at line 1 column 16"},
      {R"({"text":"\udc00"})", "lone surrogate in \\u escape at line 1 column 16"},
      {"{\"text\":\"\xC0\xAF\"}", "invalid UTF-8 at line 1 column 10"},
      {"{\"text\":\"a\x01\"}", "unexpected control character U+0001 at line 1 column 11"},
      {R"({"text":"a",})", "trailing comma at line 1 column 13"},
      {"{// c\n\"text\":\"a\"}", "comments are not allowed at line 1 column 2"},
      {R"(["t",null,1,2,false,[],{},3])",
       "trailing characters (expected struct Item with 7 elements) at line 1 column 28"},
      // Past the depth the reader descends, a skipped value must still be well-formed.
      {R"({"x":)" + nested(300, "tru") + "}", "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) {
    auto got = read_item(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().full(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace mg::json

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
      {R"({"x":)" + nested(300, "tru") + "}", "unexpected character `t` at line 1 column 306"},
  };
  for (const auto& c : cases) {
    auto got = read_item(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().full(), c.message) << c.text;
  }
}

// Containers past the depth the parser descends lie in skipped values, and are read without it.
// A document whose unknown member `x` holds `inner` under `depth` arrays reads exactly as the same
// document does with the inner value two arrays deep, and an error is found at the same byte of
// `inner`: its column moves by the difference in depth.
TEST(JsonReader, ReadsDeepSkippedValuesAsShallowOnes) {
  auto doc = [](int depth, std::string_view inner) {
    return R"({"x":)" + nested(depth, inner) + R"(,"text":"t"})";
  };
  const std::string_view inners[] = {
      // Well-formed, among them containers of 0 to 3 bytes opening past the limit, which must
      // leave what follows them alone.
      "[],[1]",
      "{},[1]",
      "[7],[1]",
      "[1],[]",
      "[[]],{}",
      R"({"a":[]},{"":{}})",
      R"( [ ] , { } , [ 1 , "]" ] )",
      R"({"[":"{","b":[{"c":"\u00e9\ud83d\ude00\"]\\"}]})",
      "1.5e3,-0,true,false,null",
      // Malformed, each at one byte of its own.
      "[,]",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{1:2}",
      R"({"a":})",
      "[}",
      "{]",
      "[1 2]",
      "[01]",
      "[1.]",
      "[1e999]",
      "[-]",
      "[tru]",
      "[nul,1]",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\ud800"])",
      "[\"a\x01\"]",
      "[\"\xC0\xAF\"]",
      "[/]",
      "[1]x",
  };
  for (int depth : {127, 128, 255, 300}) {
    for (std::string_view inner : inners) {
      auto shallow = read_item(doc(2, inner));
      auto deep = read_item(doc(depth, inner));
      ASSERT_EQ(deep.ok(), shallow.ok()) << depth << " " << inner;
      if (shallow.ok()) {
        EXPECT_EQ(deep->text, "t") << depth << " " << inner;
        continue;
      }
      const std::string& message = shallow.error().full();
      std::size_t column = message.rfind(' ');
      std::string expected = message.substr(0, column + 1) +
                             std::to_string(std::stoi(message.substr(column + 1)) + depth - 2);
      EXPECT_EQ(deep.error().full(), expected) << depth << " " << inner;
    }
  }
}

// The settings file's shape: every field optional, an unknown member nested past the limit among
// the known ones.
struct Settings {
  std::string lang;
  std::optional<std::string> install_dir;
  std::string account;
};
constexpr Field kSettingsFields[] = {
    field<&Settings::lang>("lang"),
    field<&Settings::install_dir>("install_dir"),
    field<&Settings::account>("account"),
};
constexpr RecordType kSettingsType{"Settings", kSettingsFields, true};

// A tree of arrays read into targets all the way down.
struct Node {
  std::vector<Node> children;
};
Target node_target(Node& n) {
  return list<node_target>(n.children);
}

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += s;
  return out;
}

TEST(JsonReader, DeepSkippedValuesEndWhereTheirJsonSays) {
  for (std::string_view inner : {"[]", "{}", "[7]", R"({"":1})"}) {
    std::string text =
        "{\n  \"lang\": \"en\",\n  \"x\": " + nested(127, std::string(inner) + ",[1]") +
        ",\n  \"install_dir\": \"/games/mg\",\n  \"account\": \"ann\"\n}";
    Settings settings;
    auto got = read(text, record(&settings, kSettingsType));
    ASSERT_TRUE(got.ok()) << inner << ": " << got.error().full();
    EXPECT_EQ(settings.lang, "en");
    EXPECT_EQ(settings.install_dir, "/games/mg");
    EXPECT_EQ(settings.account, "ann");
  }

  struct Case {
    std::string text;
    Target target;
    std::string_view message;  // empty: read
  };
  Item item;
  Node tree;
  const Case cases[] = {
      // `[]` opening past the limit with two `]` too many: the member ends two brackets early and
      // the record meets a `]`.
      {R"({"x":)" + nested(127, "[]]]") + R"(,"text":"t"})", record(&item, kItemType),
       "unexpected character `]` at line 1 column 262"},
      {R"({"x":)" + nested(255, "[]]]") + R"(,"text":"t"})", record(&item, kItemType),
       "unexpected character `]` at line 1 column 518"},
      {R"({"x":)" + std::string(300, '['), record(&item, kItemType),
       "unexpected end of input at line 1 column 306"},
      {R"({"x":)" + std::string(200, '[') + "\n[1,\n  2 x]", record(&item, kItemType),
       "unexpected character `x` at line 3 column 5"},
      // Objects all the way down.
      {R"({"x":)" + repeat(R"({"a":)", 300) + "[]" + std::string(300, '}') + R"(,"text":"t"})",
       record(&item, kItemType), ""},
      {R"({"x":)" + repeat(R"({"a":)", 299) + R"({"a" 1})" + std::string(299, '}') + "}",
       record(&item, kItemType), "unexpected character `1` at line 1 column 1506"},
      // A skipped document: the parser is handed the end of the whole document.
      {nested(1000, "[[],{}]"), skip(), ""},
      {nested(1000, "") + " \n", skip(), ""},
      {nested(1000, "") + "]", skip(), "trailing characters at line 1 column 2001"},
      {nested(1000, "") + " {}", skip(), "trailing characters at line 1 column 2002"},
      // Values read into targets stop at the limit, as before.
      {nested(128, ""), node_target(tree), ""},
      {nested(129, ""), node_target(tree), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    item = {};
    tree = {};
    auto got = read(c.text, c.target);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.text.substr(0, 80) << ": " << got.error().full();
    } else {
      ASSERT_FALSE(got.ok()) << c.text.substr(0, 80);
      EXPECT_EQ(got.error().full(), c.message) << c.text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace mg::json

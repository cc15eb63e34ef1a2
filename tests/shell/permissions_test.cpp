// The launcher's page permissions and how a page call is judged against them.
#include "mg/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/context.hpp"

namespace mg::shell {
namespace {

// Each test builds its own copy of the launcher's tables, so a test that adds deny or allow
// entries changes nothing seen by the other tests.
PermissionTables tables() {
  return MUST(launcher::permission_tables());
}

// The main window's grant is checked entry by entry: every allowed key is a "hearth:" key with
// exactly one grant, for local pages, limited to the window label "main", with no webview pattern
// and no scope.
TEST(PermissionTables, MainWindowGrantResolvesTo106CommandsIn11Groups) {
  auto t = tables();
  ASSERT_EQ(t.allow_table.size(), 106u);
  std::map<std::string, int> per_group;
  for (const auto& [key, grants] : t.allow_table) {
    ASSERT_TRUE(key.starts_with("hearth:")) << key;
    // The group is the text between the 7-character "hearth:" prefix and the '|': for
    // "hearth:window|close" the '|' is at 13, so substr(7, 6) gives "window".
    per_group[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_EQ(g.origin_kind, OriginKind::local);
    ASSERT_EQ(g.window_patterns.size(), 1u);
    EXPECT_EQ(g.window_patterns[0].text(), "main");
    EXPECT_TRUE(g.webview_patterns.empty());
    EXPECT_FALSE(g.scope_ref);
  }
  // The counts add up to the 106 entries checked above: 8+3+4+5+22+8+1+12+4+4+35.
  const std::map<std::string, int> want = {
      {"app", 8},       {"dialog", 3}, {"event", 4},   {"image", 5},   {"menu", 22},  {"path", 8},
      {"resources", 1}, {"tray", 12},  {"updater", 4}, {"webview", 4}, {"window", 35}};
  EXPECT_EQ(per_group, want);
  EXPECT_TRUE(t.deny_table.empty());
  EXPECT_TRUE(t.scope_table.empty());
  EXPECT_TRUE(t.group_scope_table.empty());
  EXPECT_FALSE(t.app_command_check);

  // The manifests cover more groups than the grant does: "core" and "opener" are loaded, yet no
  // key from either is in allow_table.
  std::set<std::string> manifests;
  for (const auto& [name, m] : t.permission_manifests)
    manifests.insert(name);
  EXPECT_EQ(manifests,
            (std::set<std::string>{"app", "core", "dialog", "event", "image", "menu", "opener",
                                   "path", "resources", "tray", "updater", "webview", "window"}));
  // The seven window actions beyond the group's default set.
  for (const char* c :
       {"close", "hide", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize"}) {
    // These keys are built with command_key, while the checks below spell the same form out by
    // hand.
    EXPECT_TRUE(t.allow_table.contains(command_key("window", c))) << c;
  }
  EXPECT_TRUE(t.allow_table.contains("hearth:window|internal_toggle_maximize"));
  // The grant is not the whole window group: set_title and maximize stay out of allow_table.
  EXPECT_FALSE(t.allow_table.contains("hearth:window|set_title"));
  EXPECT_FALSE(t.allow_table.contains("hearth:window|maximize"));
}

// Each outcome names the alternative judge must return: group for GroupCall, launcher for
// LauncherCall, refused for Refused.
struct JudgeCase {
  const char* command;
  const char* window;
  OriginKind origin;
  enum { group, launcher, refused } outcome;
};

TEST(Judge, PageCallsByOriginWindowAndExactKey) {
  auto t = tables();
  using O = OriginKind;
  // Keys match exactly, with no folding of case or trimming of spaces, in both the command and the
  // window label. Names without the "hearth:" prefix go to the launcher from any window, but only
  // for local pages.
  const JudgeCase cases[] = {
      {"hearth:window|close", "main", O::local, JudgeCase::group},
      {"hearth:window|hide", "main", O::local, JudgeCase::group},
      {"hearth:window|set_focus", "main", O::local, JudgeCase::group},
      {"hearth:window|start_dragging", "main", O::local, JudgeCase::group},
      {"hearth:window|internal_toggle_maximize", "main", O::local, JudgeCase::group},
      {"hearth:event|listen", "main", O::local, JudgeCase::group},
      {"hearth:dialog|open", "main", O::local, JudgeCase::group},
      {"hearth:updater|check", "main", O::local, JudgeCase::group},
      {"hearth:window|set_title", "main", O::local, JudgeCase::refused},
      {"hearth:window|set_size", "main", O::local, JudgeCase::refused},
      {"hearth:opener|open_url", "main", O::local, JudgeCase::refused},
      {"hearth:window|Close", "main", O::local, JudgeCase::refused},
      {"hearth:window|close ", "main", O::local, JudgeCase::refused},
      {"hearth:window|close", "Main", O::local, JudgeCase::refused},
      {"hearth:event|listen", "other", O::local, JudgeCase::refused},
      {"hearth:window|close", "main", O::remote, JudgeCase::refused},
      {"boot", "main", O::local, JudgeCase::launcher},
      {"boot", "other", O::local, JudgeCase::launcher},
      {"no_such_command", "main", O::local, JudgeCase::launcher},
      {"boot", "main", O::remote, JudgeCase::refused},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.command + std::string(" from ") + c.window);
    // Every case uses the same page address, so only the origin kind and the window label decide
    // the outcome; the local grants pass with an address that is not the app's own.
    Caller caller{c.window, c.window, PageOrigin{c.origin, "https://elsewhere.example/"}};
    Judgement j = judge(t, c.command, caller);
    switch (c.outcome) {
      case JudgeCase::group: {
        auto* g = std::get_if<GroupCall>(&j);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->key, c.command);
        EXPECT_EQ(g->grants.size(), 1u);
        break;
      }
      case JudgeCase::launcher:
        ASSERT_TRUE(std::holds_alternative<LauncherCall>(j));
        EXPECT_EQ(std::get<LauncherCall>(j).name, c.command);
        break;
      case JudgeCase::refused:
        ASSERT_TRUE(std::holds_alternative<Refused>(j));
        // A refusal carries the whole key, e.g. "Command hearth:window|set_title not allowed by
        // ACL".
        EXPECT_EQ(std::get<Refused>(j).message,
                  "Command " + std::string(c.command) + " not allowed by ACL");
        break;
    }
  }
}

TEST(Judge, DenyEntriesAndRemoteGrantsAreHonoured) {
  auto t = tables();
  Caller local{"main", "main", {OriginKind::local, "hearth://localhost/index.html"}};
  // A default-constructed deny entry is enough to refuse the key, even for the local "main" caller
  // that allow_table admits.
  t.deny_table["hearth:window|close"].push_back(CommandGrant{});
  EXPECT_TRUE(std::holds_alternative<Refused>(judge(t, "hearth:window|close", local)));

  CommandGrant remote;
  remote.origin_kind = OriginKind::remote;
  remote.url_pattern = MUST(Pattern::compile("https://trusted.example/*"));
  remote.webview_patterns.push_back(MUST(Pattern::compile("ma*")));
  // The key now holds two grants, the local one and this remote one. The admitted call below
  // reports just one, so only the grant that matched the caller is passed on.
  t.allow_table["hearth:window|show"].push_back(std::move(remote));
  Caller trusted{"x", "main", {OriginKind::remote, "https://trusted.example/page"}};
  // The two callers differ only in their address, so the url pattern alone is what refuses the
  // second.
  Caller other{"x", "main", {OriginKind::remote, "https://other.example/page"}};
  Judgement admitted = judge(t, "hearth:window|show", trusted);
  ASSERT_TRUE(std::holds_alternative<GroupCall>(admitted));
  EXPECT_EQ(std::get<GroupCall>(admitted).grants.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Refused>(judge(t, "hearth:window|show", other)));
}

// A pattern must match the whole text. '*' also matches nothing, '?' stands for exactly one
// character, "[!…]" negates a class, and "a-c" is a range, while a '-' at the end of a class is
// literal.
TEST(Pattern, WholeLabelGlobs) {
  struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"m*", "main", true},
      {"*n", "main", true},
      {"m?in", "main", true},
      {"m?n", "main", false},
      {"*", "", true},
      {"[lm]ain", "main", true},
      {"[!m]ain", "main", false},
      {"[a-z]*", "main", true},
      // Address patterns: '*' runs across '/', a leading dot is nothing special.
      {"https://trusted.example/*", "https://trusted.example/a/b?c", true},
      {"https://trusted.example/*", "https://trusted.example", false},
      {"*.html", ".html", true},
      // A backslash is an ordinary character, not an escape.
      {"a\\*", "a\\bc", true},
      {"a\\*", "a*", false},
      // ']' first in a class is one of its members.
      {"[]x]", "]", true},
      {"[!]x]", "a", true},
      {"[!]x]", "]", false},
      {"[a-c]", "-", false},
      {"[a-]", "-", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(MUST(Pattern::compile(c.pattern)).matches(c.text), c.match)
        << c.pattern << " ~ " << c.text;
  }
  // A class with no closing ']' fails to compile rather than matching literally.
  EXPECT_FALSE(Pattern::compile("[main"));
  // A NUL in the text ends no match early.
  EXPECT_FALSE(MUST(Pattern::compile("main")).matches(std::string_view("main\0x", 6)));
}

// window:default gives 28 commands; with the seven extra window actions listed above that is the
// 35 window keys in the main grant. Adding window:deny-title removes one, leaving 27. An unknown
// permission, an unknown group or a name without a group each make the whole call fail.
TEST(ResolvePermissions, FollowsDefaultSetsAndRejectsUnknownNames) {
  auto manifests = stock_manifests();
  auto window = MUST(resolve_permissions(manifests, {"window:default"}));
  EXPECT_EQ(window.size(), 28u);
  auto opener = MUST(resolve_permissions(manifests, {"opener:default"}));
  EXPECT_EQ(opener, (std::vector<std::string>{"hearth:opener|open_url",
                                              "hearth:opener|reveal_item_in_dir"}));
  auto denied = MUST(resolve_permissions(manifests, {"window:default", "window:deny-title"}));
  EXPECT_EQ(denied.size(), 27u);
  EXPECT_FALSE(resolve_permissions(manifests, {"window:allow-fly"}));
  EXPECT_FALSE(resolve_permissions(manifests, {"nothing:default"}));
  EXPECT_FALSE(resolve_permissions(manifests, {"default"}));
}

}  // namespace
}  // namespace mg::shell

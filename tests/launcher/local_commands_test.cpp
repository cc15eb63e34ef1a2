/*
 * Tests page commands that run locally: exact dispatch by name, argument checks, settings changes
 * and their background save, opening links and folders, page log lines and cancelling the update
 * job. Saves finish on another thread after the command has answered, so saved_as polls the file
 * until load_settings returns the wanted record. In-memory state is read through
 * Harness::settings.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "harness.hpp"
#include "mg/base/file.hpp"

namespace mg::launcher {
namespace {

namespace json = boost::json;
using testing::Harness;

TEST(Dispatcher, MatchesNamesExactly) {
  Harness h("http://127.0.0.1:9");
  // Names that differ only in case, surrounding blanks, a prefix or a suffix are not handled, so
  // start returns its empty reply.
  for (const char* name : {"Logout", "logout ", " logout", "log", "cancel_update_", "nope",
                           "a_very_long_command_name"}) {
    EXPECT_FALSE(h.call(name).handled) << name;
  }
  auto r = h.call("logout");
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
}

TEST(Dispatcher, RejectsMissingOrMistypedArgumentsNamingKeyAndCommand) {
  Harness h("http://127.0.0.1:9");
  struct Case {
    const char* command;
    json::object args;
    const char* key;
  };
  // A missing key, a wrong JSON type and a misnamed key each fail, and the error text must mention
  // both the key and the command.
  const Case cases[] = {
      {"set_lang", {}, "lang"},
      {"set_lang", {{"lang", 1}}, "lang"},
      {"set_performance", {{"on", "yes"}}, "on"},
      {"open_url", {{"link", "https://x"}}, "url"},
      {"client_log", {{"line", nullptr}}, "line"},
      {"login", {{"account", "a"}}, "password"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << c.command;
    ASSERT_TRUE(r.value.is_string());
    std::string text(r.value.get_string());
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
  }
  // None of the rejected calls changed any setting.
  EXPECT_EQ(h.settings(), Settings{});
}

// A regular launcher.json with the expected record, within a generous limit.
bool saved_as(const std::filesystem::path& path, const Settings& want) {
  // Thirty seconds only guards against a hang; it measures no speed.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Reading a FIFO would block: wait until the file is a regular one.
    if (std::filesystem::is_regular_file(path) && load_settings(path) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LocalCommands, SettingsChangesAreStoredAndSaved) {
  Harness h("http://127.0.0.1:9");
  auto path = h.data_dir() / "launcher.json";
  {
    auto s = h.core.state().settings.lock();
    s->account = "ana";
    s->token = "tok";
    s->expires = 99;
  }
  // Unsupported codes, and the empty one, are answered ok, yet the language stays empty.
  for (const char* bad : {"pt-BR", "PT", "", "es"})
    EXPECT_TRUE(h.call("set_lang", {{"lang", bad}}).ok);
  EXPECT_EQ(h.settings().lang, "");

  // The file is busy (a save that the disk does not answer holds it): the saves wait for it on
  // the blocking pool. The commands run on the window's thread and must not wait.
  std::unique_lock busy(h.core.state().settings_file.mutex);
  // The calls run on a thread of their own, so the test thread can still release the lock if a
  // command does block.
  auto answered = std::async(std::launch::async, [&h] {
    return h.call("set_lang", {{"lang", "en"}}).ok &&
           h.call("set_performance", {{"on", true}}).ok && h.call("logout").ok;
  });
  bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Lets the saves (and, had a command waited for one, that command) go on.
  busy.unlock();
  EXPECT_TRUE(in_time) << "a settings change waited for the disk";
  EXPECT_TRUE(answered.get());
  // The saves that were held leave the latest record; so does a change made now.
  EXPECT_TRUE(h.call("set_performance", {{"on", true}}).ok);
  // logout kept the account name but cleared the token and expiry; lang and performance come from
  // the calls made while the file was held.
  Settings want{"en", std::nullopt, "ana", "", 0, true};
  EXPECT_EQ(h.settings(), want);
  EXPECT_TRUE(saved_as(path, want));
}

TEST(LocalCommands, FailedSaveKeepsTheChangeInMemory) {
  Harness h("http://127.0.0.1:9");
  // A folder where the temporary file goes makes every save fail with Is a directory.
  std::filesystem::create_directory(h.data_dir() / "launcher.tmp");
  auto r = h.call("set_lang", {{"lang", "en"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(h.settings().lang, "en");
  // The save fails in the background and says why in the log.
  const std::string line =
      fmt::format("cannot save {}: Is a directory\n", (h.data_dir() / "launcher.json").string());
  auto logged = [&] {
    auto log = read_file(h.data_dir() / "launcher.log");
    return log && log->find(line) != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logged() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logged());
  // The failed save left no settings file behind.
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "launcher.json"));
  // Once the folder is gone, the next save carries the change.
  std::filesystem::remove(h.data_dir() / "launcher.tmp");
  EXPECT_TRUE(h.call("set_performance", {{"on", true}}).ok);
  Settings want;
  want.lang = "en";
  want.performance = true;
  // The saved record still holds the earlier language, so that change survived in memory through
  // the failed save.
  EXPECT_TRUE(saved_as(h.data_dir() / "launcher.json", want));
}

TEST(LocalCommands, OpenUrlTakesOnlyHttps) {
  Harness h("http://127.0.0.1:9");
  for (const char* bad : {"http://x", "HTTPS://x", " https://x", "", "https:/x"}) {
    auto r = h.call("open_url", {{"url", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json::value("url")) << bad;
  }
  EXPECT_TRUE(h.app.opened.empty());
  // The bare prefix with no host is accepted.
  EXPECT_TRUE(h.call("open_url", {{"url", "https://"}}).ok);
  EXPECT_TRUE(h.call("open_url", {{"url", "https://discord.gg/x"}}).ok);
  h.app.open_error = "no handler for https";
  auto r = h.call("open_url", {{"url", "https://a"}});
  EXPECT_FALSE(r.ok);
  // The framework's open error becomes the answer text, and the attempted URL is still recorded.
  EXPECT_EQ(r.value, json::value("no handler for https"));
  EXPECT_EQ(h.app.opened,
            (std::vector<std::string>{"https://", "https://discord.gg/x", "https://a"}));
}

TEST(LocalCommands, OpenFolderCreatesAndOpens) {
  Harness h("http://127.0.0.1:9");
  ::setenv("XDG_DATA_HOME", (h.dir.path() / "xdg").c_str(), 1);
  EXPECT_TRUE(h.call("open_folder", {{"which", "logs"}}).ok);
  auto logs = h.dir.path() / "xdg/godot/app_userdata/Marrowgate/logs";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_TRUE(h.call("open_folder", {{"which", "game"}}).ok);
  // Any which other than logs, even an empty one, opens the game folder, which defaults to game
  // inside the data folder.
  EXPECT_TRUE(h.call("open_folder", {{"which", ""}}).ok);
  EXPECT_TRUE(std::filesystem::is_directory(h.data_dir() / "game"));
  EXPECT_EQ(h.app.opened, (std::vector<std::string>{logs.string(), (h.data_dir() / "game").string(),
                                                    (h.data_dir() / "game").string()}));
  h.app.open_error = "cannot open";
  EXPECT_EQ(h.call("open_folder", {{"which", "game"}}).value, json::value("cannot open"));
}

TEST(LocalCommands, ClientLogCutsAt500CharactersNotBytes) {
  Harness h("http://127.0.0.1:9");
  std::string line;
  for (int i = 0; i < 200; ++i)
    line += "aé€";  // 600 characters, 1200 bytes
  EXPECT_TRUE(h.call("client_log", {{"line", line}}).ok);
  EXPECT_TRUE(h.call("client_log", {{"line", "two\nlines"}}).ok);
  std::string log = MUST(read_file(h.data_dir() / "launcher.log"));
  std::string first_500;
  // 500 characters are 166 full repetitions (498 characters) plus a and é.
  for (int i = 0; i < 166; ++i)
    first_500 += "aé€";
  first_500 += "aé";
  auto nl = log.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = log.substr(0, nl);
  EXPECT_EQ(first.substr(first.find(' ') + 1), "page: " + first_500);
  // One call, one line: a line break cannot forge an entry of its own.
  EXPECT_NE(log.find(" page: two\\nlines\n"), std::string::npos);
  // Exactly two entries: the escaped line break added none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(Log, EscapesControlCharactersAndBrokenUtf8) {
  // Control characters, including the non-ASCII ones and the line and paragraph separators, become
  // backslash escapes. Invalid byte sequences are written byte by byte as \x escapes. A backslash
  // already in the text and other printable characters pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain é€ 😀 \\n", "plain é€ 😀 \\n"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"next\xc2\x85line\xc2\xa0", "next\\u{85}line\xc2\xa0"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"bad\xff\xc3(\xed\xa0\x80", "bad\\xff\\xc3(\\xed\\xa0\\x80"},
  };
  for (const auto& [text, logged] : cases)
    EXPECT_EQ(escape_log_text(text), logged) << text;
}

TEST(LocalCommands, CancelUpdateAbortsTheJobOnce) {
  // The job's runtime outlives the launcher state, which keeps the aborted job's handle.
  Runtime rt(1);
  Harness h("http://127.0.0.1:9");
  // With no job stored, cancel still answers ok.
  EXPECT_TRUE(h.call("cancel_update").ok);
  auto job =
      spawn(rt.executor(), []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); }());
  *h.core.state().update_handle.lock() = job;
  EXPECT_TRUE(h.call("cancel_update").ok);
  job.wait();
  EXPECT_TRUE(job.is_finished());
  // The aborted handle moves from update_handle into cancelled_update, so a later cancel finds
  // nothing to abort and still answers ok.
  EXPECT_FALSE(h.core.state().update_handle.lock()->has_value());
  EXPECT_TRUE(h.core.state().cancelled_update.has_value());
  EXPECT_TRUE(h.call("cancel_update").ok);
}

}  // namespace
}  // namespace mg::launcher

/*
 * Tests the journal round trip. read_back writes raw text to a file in a temporary directory with
 * append_all, then reads it back with read_journal into a FinishedSet. A table of cases compares
 * each result with the set expected, and a second test checks that an empty Fd reads as an empty
 * set.
 */
#include "apply/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mg::patchkit::apply {
namespace {

using test::TempDir;

// The set read back from a journal holding `text`.
FinishedSet read_back(const std::filesystem::path& dir, const std::string& text) {
  std::filesystem::path p = dir / "j.journal";
  {
    // O_TRUNC empties the file the previous case left, since every case reuses the same path.
    Fd out(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(out);
    EXPECT_TRUE(append_all(out.get(), text).ok());
  }
  FinishedSet finished;
  read_journal(Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)), finished);
  return finished;
}

TEST(Journal, LinesWrittenAreTheLinesRead) {
  TempDir dir;
  const std::string a(64, 'a'), b(64, 'b');
  // Lines as written, and as a journal may be found after a crash or an edit.
  struct Case {
    std::string name;
    std::string text;
    FinishedSet expected;
  };
  // The partial-line case shows that text without its \n merges with the following line into one
  // id.
  const std::vector<Case> cases = {
      {"written", journal_line(a) + journal_line(b), {a, b}},
      {"written twice", journal_line(a) + journal_line(a), {a}},
      {"\\r\\n endings", a + "\r\n" + b + "\r\n", {a, b}},
      {"a last line without its \\n", journal_line(a) + b, {a, b}},
      {"undecodable bytes stop it", journal_line(a) + "\xff\xfe\n" + journal_line(b), {a}},
      {"a partial line joined by the next",
       journal_line(a) + "bbb" + journal_line(b),
       {a, "bbb" + b}},
      {"empty", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_back(dir.path(), c.text), c.expected) << c.name;
  // Pins the line format the cases build on: the id then one \n, so 64 'a's become 65 bytes.
  EXPECT_EQ(journal_line(a), a + "\n");
}

TEST(Journal, AMissingJournalIsEmpty) {
  FinishedSet finished;
  read_journal(Fd(), finished);
  EXPECT_TRUE(finished.empty());
}

}  // namespace
}  // namespace mg::patchkit::apply

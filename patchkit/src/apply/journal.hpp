// The journal of a staging copy: one line per chunk whose bytes are in the copy at all of its
// places, appended only. Lines are written and read here alone.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "apply/descriptor.hpp"

namespace mg::patchkit::apply {

// The hashes a journal lists.
using FinishedSet = std::unordered_set<std::string>;

// The line that says the chunk `hash` is written: the hash text and "\n".
std::string journal_line(std::string_view hash);

// Adds the journal's lines to `finished`; stops quietly at a read error or at bytes that are not
// UTF-8, keeping the lines before them.
void read_journal(Fd file, FinishedSet& finished);

}  // namespace mg::patchkit::apply

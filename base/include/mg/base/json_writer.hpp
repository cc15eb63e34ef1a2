// Pieces of the exact JSON writers: every file we write by hand escapes its strings one way.
#pragma once

#include <string>
#include <string_view>

namespace mg::json {

// Appends `text` as a JSON string: quoted, with the quote, the backslash and the control characters
// escaped (\b \f \n \r \t, others as \u00xx) and every other byte written as it is.
void append_string(std::string& out, std::string_view text);

// `text` as a JSON string.
std::string quote(std::string_view text);

}  // namespace mg::json

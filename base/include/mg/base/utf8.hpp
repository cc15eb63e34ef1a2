// UTF-8 as the log, the settings and the JSON readers judge it.
#pragma once

#include <cstddef>
#include <string_view>

namespace mg {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not one:
// overlong forms, surrogates and values above U+10FFFF are not. `s` must not be empty.
std::size_t utf8_sequence(std::string_view s);

}  // namespace mg

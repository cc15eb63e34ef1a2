// The pieces of the command play that are worth naming on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mg::launcher {

// The realm gateway's base for a site address: the first "https://" turned into "wss://", then
// the first "http://" into "ws://", then "/play".
std::string gateway_base_url(std::string_view base_url);

// The game's command line after the program, in order.
std::vector<std::string> game_arguments(bool performance, std::string_view account,
                                        std::string_view ticket);

}  // namespace mg::launcher

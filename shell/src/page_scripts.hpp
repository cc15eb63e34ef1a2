// The bridge's relay script, which the window injects apart from the page's own scripts.
#pragma once

namespace mg::shell {

// The script world that holds the bridge's message channel, apart from the page's own scripts.
inline constexpr const char* kBridgeWorld = "hearth-bridge";
// The relay that runs in that world in the top document and carries the page's calls out, each
// behind the address of the document that made it: "<address>\n<message>".
const char* page_relay_script();

}  // namespace mg::shell

// The bridge's relay script, which the window injects apart from the page's own scripts.
#pragma once

namespace mg::shell {

// The script world that holds the bridge's message channel, apart from the page's own scripts.
inline constexpr const char* kBridgeWorld = "hearth-bridge";
// The relay that runs in that world in the top document, carries the page's calls out (each
// behind its document's token, its call id and the address of the document that made it; see
// page_message.hpp) and takes their answers in.
const char* page_relay_script();

}  // namespace mg::shell

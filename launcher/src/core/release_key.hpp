// The release public key the launcher was built with.
#pragma once

namespace mg::launcher {

// Base64 of the Ed25519 public key that game releases must be signed with.
const char* built_in_release_key();

}  // namespace mg::launcher

// The Ed25519 public key (base64) that game releases must be signed with. It is a translation unit
// of its own so that a build can link another key (the demo launcher trusts the demo site's).
#include "core/release_key.hpp"

namespace mg::launcher {

const char* built_in_release_key() {
  return MG_RELEASE_KEY;
}

}  // namespace mg::launcher

#include "core/error_code.hpp"

#include "mg/patchkit/install_lock.hpp"

namespace mg::launcher {

std::string error_code(const Error& error) {
  std::string text = error.full();
  if (text.find("HTTP 401") != std::string::npos) return "login";
  if (text.find("cannot reach") != std::string::npos) return "offline";
  if (text.find("error sending request") != std::string::npos) return "offline";
  if (text.find("still open") != std::string::npos) return "running";
  // Another process (a second launcher, a patch tool) is installing into the same folder.
  if (text.find(patchkit::kAnotherInstall) != std::string::npos) return "busy";
  return text;
}

}  // namespace mg::launcher

// The types the launcher core and the window framework both speak. Header-only and free of the
// toolkit: the core builds against it without the shell (and in builds without the shell).
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <string>

namespace mg::shell {

// Answers one page command, once, from any thread: ok with the result, or not ok with the
// rejection value (a JSON string).
using CommandReply = std::function<void(bool ok, boost::json::value value)>;

// The monitor a window is on: its whole size in physical pixels and its scale factor.
struct Monitor {
  double width = 0;
  double height = 0;
  double scale = 1;
};

// A folder chosen in the native picker.
struct PickedFolder {
  std::string value;  // a local path, or a URI when the folder is not local
  bool is_url = false;
};

}  // namespace mg::shell

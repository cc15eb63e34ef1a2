// The framework's command groups of the page bridge. Main thread.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "mg/shell/application.hpp"

namespace mg::shell {

struct AppState;
class WebWindow;

// Runs a call the permission tables admitted; answers through reply.
void run_group_command(AppState& app, WebWindow& window, const std::string& key,
                       boost::json::object args, CommandReply reply);

}  // namespace mg::shell

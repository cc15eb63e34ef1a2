// The path group of the page bridge: pure functions of their arguments. Error text on failure.
#pragma once

#include <boost/json.hpp>
#include <string_view>

#include "mg/base/error.hpp"
#include "mg/shell/app_context.hpp"

namespace mg::shell {

Result<boost::json::value> run_path_command(std::string_view command,
                                            const boost::json::object& args,
                                            const AppContext& context);

}  // namespace mg::shell

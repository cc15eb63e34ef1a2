// Native dialogs. Each shows its dialog and answers through `done` or `reply` on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "mg/shell/application.hpp"

namespace mg::shell {

void show_folder_picker(GtkWindow* parent, std::function<void(std::optional<PickedFolder>)> done);
void run_dialog_command(GtkWindow* parent, std::string_view command,
                        const boost::json::object& args, CommandReply reply);

}  // namespace mg::shell

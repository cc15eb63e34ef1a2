// Native dialogs: the folder picker the launcher uses, and the dialog group of the page bridge.
#include "dialogs.hpp"

#include <fmt/format.h>

#include "g_handle.hpp"
#include "mg/shell/permissions.hpp"

namespace mg::shell {

namespace json = boost::json;

namespace {

// Turns a chosen file into a PickedFolder: its local path with the flag false when GLib can give
// one, otherwise its URI with the flag true, or an empty text if even the URI is missing. A null
// file gives nullopt.
std::optional<PickedFolder> picked(GFile* file) {
  if (!file) return std::nullopt;
  if (GCharPtr path(g_file_get_path(file)); path) return PickedFolder{path.get(), false};
  GCharPtr uri(g_file_get_uri(file));
  return PickedFolder{uri ? uri.get() : "", true};
}

// The path or URI text of a file for the bridge's answers, empty for a null file; the flag that
// tells a path from a URI is dropped.
std::string file_text(GFile* file) {
  if (auto p = picked(file)) return p->value;
  return {};
}

// Heap box that carries the completion callback through the signal's gpointer; on_chooser_response
// deletes it after its one call.
struct ChooserDone {
  std::function<void(GtkFileChooser*, bool accepted)> done;
};

// Only GTK_RESPONSE_ACCEPT counts as accepted, so cancelling, closing or any other response
// reports false. The owned handle drops the chooser when the handler returns, after `done` has
// read the selection from it.
void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  // The chooser's one reference, taken over from run_chooser.
  GObjectPtr<GtkNativeDialog> owned(dialog);
  auto* d = static_cast<ChooserDone*>(data);
  d->done(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
  // Deleting the box also frees everything the callback captured, such as a CommandReply.
  delete d;
}

// Builds a modal native chooser, lets `prepare` configure it before it shows, and returns at once;
// the result arrives later through the response signal. The new chooser's reference is not
// released here but handed to on_chooser_response.
void run_chooser(GtkWindow* parent, GtkFileChooserAction action, const char* title,
                 std::function<void(GtkFileChooser*)> prepare,
                 std::function<void(GtkFileChooser*, bool)> done) {
  GtkFileChooserNative* n = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
  if (prepare) prepare(GTK_FILE_CHOOSER(n));
  g_signal_connect(n, "response", G_CALLBACK(&on_chooser_response),
                   new ChooserDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
}

// A missing key and a value of another type (number, null, object) both give nullopt, so callers
// treat a wrong type like an absent argument.
std::optional<std::string> str(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// True only for a present boolean true; a missing key, false, or a non-boolean such as "true" or 1
// all give false.
bool flag(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

struct MessageDone {
  CommandReply reply;
};

// The page gets true for OK or Yes and false for Cancel, No, closing the window or any other
// response; the reply is sent before the dialog is destroyed.
void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  auto* d = static_cast<MessageDone*>(data);
  d->reply(true, json::value(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  delete d;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// A declined picker and an accepted one with no file both reach `done` as nullopt.
void show_folder_picker(GtkWindow* parent, std::function<void(std::optional<PickedFolder>)> done) {
  run_chooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr,
              [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
                std::optional<PickedFolder> result;
                if (accepted) {
                  // The chooser hands back a new reference, so the handle drops it once picked has
                  // copied the text out.
                  GObjectPtr<GFile> f(gtk_file_chooser_get_file(chooser));
                  result = picked(f.get());
                }
                done(std::move(result));
              });
}

// message {message, title?, kind?: "info"|"warning"|"error", buttons?: "ok"|"ok_cancel"|"yes_no"}
//   -> true when the user accepted; open {directory?, multiple?, title?, defaultPath?} -> a
//   path, a list of paths, or null; save {title?, defaultPath?} -> a path or null.
void run_dialog_command(GtkWindow* parent, std::string_view command, const json::object& args,
                        CommandReply reply) {
  // Read once here because both the message and the file branches use it.
  auto title = str(args, "title");
  if (command == "message") {
    auto message = str(args, "message");
    if (!message) {
      reply(false, json::string("invalid arguments of message: `message` must be a text"));
      return;
    }
    // Unknown values fall back quietly: kind "question" gives an info dialog and buttons "cancel"
    // gives a single OK button.
    std::string kind = str(args, "kind").value_or("info");
    std::string buttons = str(args, "buttons").value_or("ok");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkButtonsType bt = buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                        : buttons == "yes_no"  ? GTK_BUTTONS_YES_NO
                                               : GTK_BUTTONS_OK;
    // The message goes in as the argument of "%s", so percent signs in it are shown as written
    // instead of being read as format directives.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, bt, "%s", message->c_str());
    if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(&on_message_response),
                     new MessageDone{std::move(reply)});
    // No reply here; on_message_response sends it when the user answers.
    gtk_widget_show(dialog);
    return;
  }
  if (command == "open" || command == "save") {
    // `directory` and `multiple` apply only to open, so a save with multiple: true still answers
    // one path or null.
    bool save = command == "save";
    bool directory = !save && flag(args, "directory");
    bool multiple = !save && flag(args, "multiple");
    auto default_path = str(args, "defaultPath");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    run_chooser(
        parent, action, title ? title->c_str() : nullptr,
        [=](GtkFileChooser* c) {
          gtk_file_chooser_set_select_multiple(c, multiple);
          if (save) gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
          if (default_path) {
            GObjectPtr<GFile> f(g_file_new_for_path(default_path->c_str()));
            // An existing directory opens the chooser there in every mode; otherwise save splits
            // the path, e.g. "/home/u/notes.txt" opens /home/u with the name notes.txt, and open
            // preselects the file.
            if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
              gtk_file_chooser_set_current_folder_file(c, f.get(), nullptr);
            } else if (save) {
              GCharPtr base(g_file_get_basename(f.get()));
              GObjectPtr<GFile> dir(g_file_get_parent(f.get()));
              if (dir) gtk_file_chooser_set_current_folder_file(c, dir.get(), nullptr);
              gtk_file_chooser_set_current_name(c, base.get());
            } else {
              gtk_file_chooser_set_file(c, f.get(), nullptr);
            }
          }
        },
        [reply = std::move(reply), multiple](GtkFileChooser* c, bool accepted) {
          // Cancelling is not an error: it answers success with null.
          if (!accepted) {
            reply(true, nullptr);
            return;
          }
          // An array of path-or-URI texts, in which a file with neither shows as an empty string.
          if (multiple) {
            json::array all;
            GSList* files = gtk_file_chooser_get_files(c);
            for (GSList* f = files; f; f = f->next) {
              all.emplace_back(file_text(G_FILE(f->data)));
            }
            // The list and each GFile in it belong to the caller, so both are released here after
            // their texts are copied.
            g_slist_free_full(files, g_object_unref);
            reply(true, std::move(all));
            return;
          }
          GObjectPtr<GFile> f(gtk_file_chooser_get_file(c));
          reply(true, f ? json::value(file_text(f.get())) : json::value(nullptr));
        });
    return;
  }
  // Any other command is named in full, e.g. command "confirm" yields "Command
  // <prefix>dialog|confirm is not available in this launcher".
  reply(false, json::string(fmt::format("Command {}dialog|{} is not available in this launcher",
                                        kCommandKeyPrefix, command)));
}

}  // namespace mg::shell

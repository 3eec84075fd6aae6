// File choosers (GtkFileChooserNative) and message boxes, modal to the main
// window. Each answers when the user closes it.
#include <gtk/gtk.h>

#include "shell/main_window.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"

namespace veltrane::shell {
namespace {

// Without a main window the result is null, and the dialog opens with no parent.
GtkWindow* parent_of(ShellApp& app) { return app.window() ? app.window()->window() : nullptr; }

// Malformed entries are skipped rather than reported. Extensions come without a dot: "png" becomes
// the pattern "*.png".
void add_filters(GtkFileChooser* chooser, const nlohmann::json& args) {
  if (!args.contains("filters") || !args["filters"].is_array()) return;
  for (auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes over the filter's floating reference, so it needs no unref here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// One is allocated per shown chooser and freed by the response handler, since run_chooser has
// returned long before the user answers.
struct ChooserState {
  InvokeReply reply;
  bool multiple;
};

// An accepted choice answers with an array when several files were allowed, even if one was
// picked, and otherwise with a single path. Any other response, such as cancel, answers null,
// which is a success and not an error.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* it = files; it; it = it->next) {
      paths.push_back(static_cast<char*>(it->data));
      // The caller owns both the strings and the list, so each name is freed here once copied into
      // the JSON and the list itself after the loop.
      g_free(it->data);
    }
    g_slist_free(files);
    if (state->multiple) result = paths;
    else if (!paths.empty()) result = paths[0];
  }
  reply_ok(state->reply, result);
  delete state;
  // A native dialog is not a widget and GTK keeps no reference for the caller, so this drops the
  // one from its creation.
  g_object_unref(dialog);
}

void run_chooser(ShellApp& app, const nlohmann::json& args, InvokeReply reply, bool save) {
  bool directory = arg_bool(args, "directory", false);
  // Saving yields one path, so `multiple` is ignored there and the answer keeps its single-path
  // form.
  bool multiple = !save && arg_bool(args, "multiple", false);
  auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = arg_opt_string(args, "title").value_or(save ? "Save" : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent_of(app), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // An existing directory just becomes the starting folder. When saving, "/data/new.txt" is split
  // into folder "/data" and suggested name "new.txt", because the file need not exist yet; when
  // opening, the path itself is preselected.
  if (auto path = arg_opt_string(args, "defaultPath")) {
    if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path->c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(path->c_str());
      gchar* base = g_path_get_basename(path->c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, path->c_str());
    }
  }
  add_filters(chooser, args);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* state = new ChooserState{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
  // Returns at once; the answer comes from on_chooser_response on a later turn of the main loop.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Closing the box by its window button arrives as another response code and so counts as false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<InvokeReply*>(data);
  reply_ok(*reply, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void run_message(ShellApp& app, const nlohmann::json& args, InvokeReply reply, bool question) {
  std::string message = arg_string(args, "message");
  std::string kind = arg_opt_string(args, "kind").value_or("info");
  // An explicit warning or error kind wins over the question icon, but the cancel button below
  // still depends on `question` alone.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                        : question        ? GTK_MESSAGE_QUESTION
                                          : GTK_MESSAGE_INFO;
  // The text goes in as an argument to "%s", so percent signs in it are shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(app), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  if (auto title = arg_opt_string(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  if (question)
    gtk_dialog_add_button(GTK_DIALOG(dialog), arg_opt_string(args, "cancelLabel").value_or("Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), arg_opt_string(args, "okLabel").value_or("OK").c_str(), GTK_RESPONSE_OK);
  bool is_question = question;
  // The response handler sends a boolean in every case. This wrapper passes it on for a question
  // and turns it into null for a plain message, so one handler serves both.
  auto* holder = new InvokeReply([reply = std::move(reply), is_question](InvokeOutcome o) {
    reply_ok(reply, is_question ? o.value : nlohmann::ordered_json(nullptr));
  });
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), holder);
  gtk_widget_show(dialog);
}

}  // namespace

void register_dialog_plugin(PluginRegistry& r) {
  r.add("dialog", "open", [](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    run_chooser(app, args, std::move(reply), false);
  });
  r.add("dialog", "save", [](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    run_chooser(app, args, std::move(reply), true);
  });
  r.add("dialog", "message", [](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
    run_message(app, args, std::move(reply), false);
  });
  // Both names run the same code and differ only in what the page calls them.
  for (const char* name : {"ask", "confirm"})
    r.add("dialog", name, [](ShellApp& app, const nlohmann::json& args, InvokeReply reply) {
      run_message(app, args, std::move(reply), true);
    });
}

}  // namespace veltrane::shell

#include "util/file_picker.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "core/runtime/oneshot.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::util {

namespace {

using Answer = Result<std::optional<std::string>>;

struct PickRequest {
  runtime::OneshotSender<Answer> reply;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    request->reply.send(chosen_path_result(path));
    g_free(path);
  } else {
    request->reply.send(chosen_path_result(nullptr));
  }
  g_object_unref(dialog);
}

}  // namespace

Answer chosen_path_result(const char* path) {
  if (!path) return std::optional<std::string>();
  if (!g_utf8_validate(path, -1, nullptr)) return Error::generic("Failed to convert path to string");
  return std::optional<std::string>(path);
}

boost::asio::awaitable<Answer> pick_file(shell::AppHandle& app) {
  auto [tx, rx] = runtime::oneshot<Answer>();
  auto request = std::make_shared<std::unique_ptr<PickRequest>>(std::make_unique<PickRequest>(PickRequest{std::move(tx)}));
  app.run_on_main([&app, request] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, app.main_window(),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), request->release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  auto answer = co_await rx.recv();
  // The GTK thread dropped the request without answering (loop stopped).
  if (!answer) co_return std::optional<std::string>();
  co_return std::move(*answer);
}

}  // namespace veltrane::util

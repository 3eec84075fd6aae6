// The window "main": a GTK window holding the web view under the window's own
// buttons (the page's bar is its title bar), the custom scheme that serves
// the embedded assets, and the native end of the page bridge. GTK
// thread only. Calls are accepted only from the main frame of the app's own
// scheme, tagged with this process's bridge token.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace veltrane::shell {

class ShellApp;
class AssetTable;

inline constexpr const char* kAssetScheme = "veltrane-app";
inline constexpr const char* kAppOrigin = "veltrane-app://localhost";

struct WindowOptions {
  std::string title = "Veltrane";
  int width = 800;
  int height = 650;
  bool automation = false;  // driven by WebKitWebDriver
};

class MainWindow {
 public:
  MainWindow(ShellApp& app, const AssetTable& assets, const WindowOptions& options, nlohmann::json facts);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const;
  WebKitWebView* web_view() const { return view_; }
  void show();
  // Delivers a native event to the page's listeners (GTK thread).
  void deliver(const std::string& event, const nlohmann::ordered_json& payload);
  // `payload_text`: the payload as the page's JSON text (page_json_text).
  void deliver_text(const std::string& event, const std::string& payload_text);
  bool page_listens(const std::string& event) const;
  // Brings the window to the front unless it is minimised or hidden.
  void focus();
  // Closes without asking the page.
  void destroy();
  // Asks for an inner size of `width` x `height`, shrunk where the monitor's
  // work area cannot hold the window with its edges.
  void resize_within_work_area(int width, int height);
  // Centres the window in its monitor's work area once the size last asked
  // for has taken effect: a resize is only done when its configure event comes.
  void centre_when_sized();

  // True when `uri` is a page of the app's own scheme.
  static bool is_own_origin(const char* uri);

 private:
  static void on_destroy(GtkWidget*, MainWindow* self);
  static int on_delete(GtkWidget*, void*, MainWindow* self);
  static int on_configure(GtkWidget*, void*, MainWindow* self);
  static void on_theme(void*, void*, MainWindow* self);
  static void on_load_changed(WebKitWebView*, int event, MainWindow* self);
  static int on_message(void* manager, void* value, void* reply, MainWindow* self);
  void handle_message(void* value, void* reply);

  ShellApp& app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string token_;
  std::map<uint64_t, std::string> page_listeners_;
  uint64_t next_listener_id_ = 1;
  int last_width_ = 0, last_height_ = 0;
  // The inner size last asked for, the size when it was asked for, and
  // whether a centring waits for the change.
  int wanted_width_ = 0, wanted_height_ = 0;
  int resized_from_width_ = 0, resized_from_height_ = 0;
  bool centre_pending_ = false;
  unsigned long theme_handlers_[2] = {0, 0};
};

}  // namespace veltrane::shell

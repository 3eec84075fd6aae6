// GTK + WebKitGTK side of the window "main" and the bridge's native end.
#include "shell/main_window.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json/reader.hpp"
#include "core/log/logger.hpp"
#include "shell/asset_table.hpp"
#include "shell/bridge_script.hpp"
#include "shell/mime.hpp"
#include "shell/shell_app.hpp"
#include "shell/window_buttons.hpp"
#include "shell/desktop_integration.hpp"
#include "window_ext.hpp"

namespace veltrane::shell {
namespace {

std::string json_literal(const nlohmann::ordered_json& j) { return page_json_text(j); }

// Each draw gives its low four bits as one hex digit, so 32 draws make a token of 128 bits.
std::string random_token() {
  std::random_device rd;
  std::string t;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

// Answers one request of the custom scheme. `data` is the AssetTable given at registration, so the
// table must outlive the web context's use of the scheme.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* assets = static_cast<const AssetTable*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw && *raw ? raw : "/";
  auto match = assets->resolve(path);
  // An unresolved path and an entry that fails to decompress both leave the body empty and end in
  // the same not-found error.
  std::optional<std::string> body = match.entry ? decompress(*match.entry) : std::nullopt;
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset %s not available", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (match.fell_back) log::info("veltrane::shell", "Asset `" + path + "` not found; fallback to index.html");
  std::string type(mime_type(match.entry->path, *body));
  gsize size = body->size();
  // The stream may be read after this function returns, when `body` is gone, so the bytes are
  // copied to the heap and owned by the GBytes.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit and the stream hold their own references by now; these calls give back the ones taken
  // here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One invoke's answer channel. Answers exactly once: the first outcome wins;
// a reply dropped unanswered answers with a failure.
class PendingReply {
 public:
  // Takes a reference to the reply and to the context, since the answer may come long after the
  // message handler has returned.
  PendingReply(ShellApp& app, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : app_(app), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // Does nothing if an answer was already sent, because send() lets one call through.
  ~PendingReply() { send({false, "command ended without an answer"}); }

  // The exchange makes the first caller win even when two threads race. The lambda captures the
  // raw pointers and not `this`, as the object may be destroyed before the main thread runs it.
  // That lambda also releases the two references from the constructor, so it must be posted
  // exactly once.
  void send(InvokeOutcome outcome) {
    if (done_.exchange(true)) return;
    auto* reply = reply_;
    auto* ctx = ctx_;
    app_.post_to_main([reply, ctx, outcome = std::move(outcome)] {
      JSCValue* v = jsc_value_new_from_json(ctx, page_answer_text(outcome).c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

 private:
  ShellApp& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> done_{false};
};

// For answers given while the message handler is still running: nothing is posted and no extra
// reference is taken, unlike in PendingReply.
void answer_now(WebKitScriptMessageReply* reply, JSCContext* ctx, bool ok, const nlohmann::ordered_json& value) {
  JSCValue* v = jsc_value_new_from_json(ctx, page_answer_text({ok, value}).c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Hands the automation session the existing view instead of making a new one.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<MainWindow*>(data)->web_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Veltrane");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The work area (the monitor without panels) of the monitor the window is on,
// or of the first monitor before the window is on any.
bool work_area_of(GtkWindow* win, GdkRectangle& area) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  // The primary monitor may be null, for instance under Wayland, so the first monitor by index is
  // the last resort.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, &area);
  return area.width > 0 && area.height > 0;
}

// Half of the free space goes on each side: an 800 wide window in a 1920 wide area at x 0 is moved
// to x 560. Without a usable work area the window stays where it is.
void centre_in_work_area(GtkWindow* win) {
  GdkRectangle area;
  if (!work_area_of(win, area)) return;
  int w = 0, h = 0;
  gtk_window_get_size(win, &w, &h);
  // The inner area is what gtk_window_move places; GTK's edges lie around it.
  gtk_window_move(win, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

}  // namespace

bool MainWindow::is_own_origin(const char* uri) {
  if (!uri) return false;
  size_t n = std::strlen(kAppOrigin);
  return std::strncmp(uri, kAppOrigin, n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

MainWindow::MainWindow(ShellApp& app, const AssetTable& assets, const WindowOptions& options, nlohmann::json facts)
    : app_(app), token_(random_token()) {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The default web context is shared and outlives a window, so the scheme is registered once per
  // process. A later window therefore still gets its assets from the table passed to the first
  // one.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, const_cast<AssetTable*>(&assets),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Lets pages of the scheme count as a secure context; the next call lets the scheme take part
    // in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    scheme_registered = true;
  }
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The injected script carries the token, so it goes only into the top frame of pages that match
  // this pattern. It runs at document start, which puts the bridge in place before the page's own
  // scripts.
  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string script = bridge_script(token_, facts);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::veltrane", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltrane", nullptr);

  // The context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(content);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  set_window_icons(GTK_WINDOW(window_));
  // Until the page asks for its own size: the first monitor's work area caps it.
  int width = options.width, height = options.height;
  GdkRectangle area;
  if (work_area_of(GTK_WINDOW(window_), area)) {
    width = std::min(width, area.width);
    height = std::min(height, area.height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  WindowButtons::install(GTK_WINDOW(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  // The settings object belongs to GTK and outlives this window, so the handler ids are kept for
  // the destructor to disconnect.
  GtkSettings* settings = gtk_settings_get_default();
  theme_handlers_[0] = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
  theme_handlers_[1] =
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), this);

  // "/" serves index.html; the page router then sees its own root.
  std::string start = std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(view_, start.c_str());
}

// Disconnecting comes before gtk_widget_destroy: otherwise on_destroy would run on a
// half-destroyed object and report the closing to the app. If the window was destroyed earlier,
// window_ is null and just the theme handlers remain to be removed.
MainWindow::~MainWindow() {
  GtkSettings* settings = gtk_settings_get_default();
  for (auto id : theme_handlers_)
    if (id) g_signal_handler_disconnect(settings, id);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

GtkWindow* MainWindow::window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

void MainWindow::show() {
  if (!window_) return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::focus() {
  if (!window_ || !gtk_widget_get_visible(window_)) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return;
  gtk_window_present(GTK_WINDOW(window_));
}

// gtk_widget_destroy raises no delete-event, so on_delete is not asked. on_destroy runs inside
// this call and clears window_ and view_.
void MainWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);
}

void MainWindow::resize_within_work_area(int width, int height) {
  if (!window_) return;
  GtkWindow* win = GTK_WINDOW(window_);
  GdkRectangle area;
  if (work_area_of(win, area)) {
    // GTK's own edges (resize borders, shadow) around the inner area.
    int edge_w = 0, edge_h = 0;
    // There is no GdkWindow before the widget is realized; the edges then count as 0.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
      int w = 0, h = 0;
      gtk_window_get_size(win, &w, &h);
      // The GdkWindow includes the edges and gtk_window_get_size does not. With 852 against 800
      // the edge is 52, so a work area 1000 wide allows an inner width of 948.
      edge_w = std::max(0, gdk_window_get_width(gdk) - w);
      edge_h = std::max(0, gdk_window_get_height(gdk) - h);
    }
    width = std::max(1, std::min(width, area.width - edge_w));
    height = std::max(1, std::min(height, area.height - edge_h));
  }
  // Recorded before the resize, so that on_configure can tell an event that still has the old size
  // from one that shows a change.
  gtk_window_get_size(win, &resized_from_width_, &resized_from_height_);
  wanted_width_ = width;
  wanted_height_ = height;
  gtk_window_resize(win, width, height);
}

// Centres at once if no size was ever asked for (wanted_width_ is 0) or the window already has it.
// Otherwise it sets centre_pending_ and on_configure does the centring. Call it after
// resize_within_work_area, which sets the sizes compared here.
void MainWindow::centre_when_sized() {
  if (!window_) return;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  if (wanted_width_ == 0 || (w == wanted_width_ && h == wanted_height_)) {
    centre_pending_ = false;
    centre_in_work_area(GTK_WINDOW(window_));
  } else {
    centre_pending_ = true;
  }
}

void MainWindow::deliver(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!view_) return;
  deliver_text(event, json_literal(payload));
}

// The payload is pasted into the script as it stands, so it must already be valid JSON text; the
// event name is quoted here. Events for a page of another origin are dropped without notice.
void MainWindow::deliver_text(const std::string& event, const std::string& payload_text) {
  // Only the app's own page may see native events.
  if (!view_ || !is_own_origin(webkit_web_view_get_uri(view_))) return;
  // The leading test makes the script do nothing when the document has no bridge object.
  std::string js =
      "window.__VELTRANE__&&window.__VELTRANE__.__deliver(" + json_literal(event) + "," + payload_text + ")";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// The map is keyed by listener id and several ids may share one event, so the values are searched.
bool MainWindow::page_listens(const std::string& event) const {
  for (auto& [id, e] : page_listeners_)
    if (e == event) return true;
  return false;
}

// GTK is already tearing the widgets down, so the pointers are cleared first; the other methods
// test them and become no-ops. The app is told last, when this object no longer refers to the dead
// window.
void MainWindow::on_destroy(GtkWidget*, MainWindow* self) {
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->page_listeners_.clear();
  self->app_.on_main_window_destroyed();
}

// TRUE stops GTK from closing the window and leaves the decision to the page that listens for the
// event. With no listener, FALSE lets GTK's default handler destroy the window.
int MainWindow::on_delete(GtkWidget*, void*, MainWindow* self) {
  if (!self->page_listens("window://close-requested")) return FALSE;
  self->deliver("window://close-requested", nullptr);
  return TRUE;
}

int MainWindow::on_configure(GtkWidget* widget, void* event, MainWindow* self) {
  auto* e = static_cast<GdkEventConfigure*>(event);
  // Configure events also come for plain moves; the buttons are placed again only when the size
  // differs.
  if (e->width != self->last_width_ || e->height != self->last_height_) {
    self->last_width_ = e->width;
    self->last_height_ = e->height;
    WindowExt(GTK_WINDOW(widget)).position_traffic_lights();
  }
  if (self->centre_pending_) {
    // The size asked for, or any other size the window manager settled on.
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    bool wanted = w == self->wanted_width_ && h == self->wanted_height_;
    // After asking for 1200x800 from 800x650, an event still at 800x650 keeps waiting, while
    // 1200x800 or a compromise such as 1200x780 centres the window. The flag is cleared before the
    // move, since the move brings configure events of its own.
    if (wanted || w != self->resized_from_width_ || h != self->resized_from_height_) {
      self->centre_pending_ = false;
      centre_in_work_area(GTK_WINDOW(widget));
    }
  }
  return FALSE;
}

void MainWindow::on_theme(void*, void*, MainWindow* self) {
  if (self->window_) WindowExt(GTK_WINDOW(self->window_)).position_traffic_lights();
}

void MainWindow::on_load_changed(WebKitWebView*, int event, MainWindow* self) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) self->page_listeners_.clear();
  if (event == WEBKIT_LOAD_FINISHED && self->view_) {
    const char* uri = webkit_web_view_get_uri(self->view_);
    log::debug("veltrane::shell", std::string("page loaded: ") + (uri ? uri : ""));
    // The start-up benchmark's marker, whatever the log level.
    if (std::getenv("VELTRANE_REPORT_PAGE_LOAD") != nullptr) {
      std::fputs("page loaded\n", stdout);
      std::fflush(stdout);
    }
  }
}

// TRUE tells WebKit that the reply is taken care of, even when the answer is sent later.
int MainWindow::on_message(void*, void* value, void* reply, MainWindow* self) {
  self->handle_message(value, reply);
  return TRUE;
}

// Checks a page call in three steps, each of which ends with an error reply: the view's current
// origin, the JSON text, then the token. After that it acts on `kind`. An invoke is answered later
// through PendingReply; the other kinds are answered before this returns.
void MainWindow::handle_message(void* raw_value, void* raw_reply) {
  auto* value = static_cast<JSCValue*>(raw_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
  JSCContext* ctx = jsc_value_get_context(value);
  if (!view_ || !is_own_origin(webkit_web_view_get_uri(view_))) {
    webkit_script_message_reply_return_error_message(reply, "call refused: foreign origin");
    return;
  }
  nlohmann::json msg;
  std::string unreadable = "the message cannot be written as JSON";
  // A null text means the value has no JSON form, such as undefined; `unreadable` then keeps its
  // first wording. An empty `unreadable` is the sign of success below.
  if (char* text = jsc_value_to_json(value, 0)) {
    // The strict reader, as for every outside input: its depth limit stops a
    // deeply nested message before anything recurses over it, and what is
    // wrong (a lone surrogate, too deep) is said without quoting the text.
    if (auto failure = veltrane::json::read_str(text, msg)) {
      unreadable = "the message is not valid JSON: " + failure->message;
    } else {
      unreadable.clear();
    }
    g_free(text);
  }
  if (!unreadable.empty()) {
    log::warn("veltrane::shell", "refused a page call: " + unreadable);
    webkit_script_message_reply_return_error_message(reply, ("call refused: " + unreadable).c_str());
    return;
  }
  // The type is tested first because value() throws on anything but an object.
  if (!msg.is_object() || msg.value("token", std::string()) != token_) {
    webkit_script_message_reply_return_error_message(reply, "call refused: foreign origin");
    return;
  }
  std::string kind = msg.value("kind", std::string());
  // Gives an empty string when the event is absent or not a string.
  auto event_of = [&] { return msg.contains("event") && msg["event"].is_string() ? msg["event"].get<std::string>() : std::string(); };
  if (kind == "invoke" && msg.contains("name") && msg["name"].is_string()) {
    // Shared by the copies of the callback handed to the app. When the last copy goes without
    // having been called, the destructor sends the failure, so the page's promise cannot hang on a
    // dropped callback.
    auto pending = std::make_shared<PendingReply>(app_, reply, ctx);
    bool is_bytes = msg.value("isBytes", false);
    // Moved out, not copied: a large argument (a bind value) is held once.
    nlohmann::json args = nlohmann::json::object();
    // A bytes call passes null arguments and leaves it to the flag to tell the app; a call without
    // "args" passes an empty object.
    if (is_bytes) {
      args = nullptr;
    } else if (auto it = msg.find("args"); it != msg.end()) {
      args = std::move(*it);
    }
    app_.invoke(msg["name"].get<std::string>(), std::move(args), is_bytes,
                [pending](InvokeOutcome outcome) { pending->send(std::move(outcome)); });
  } else if (kind == "listen") {
    // Ids keep counting up across page loads, so a late unlisten from an old document cannot
    // remove a new document's listener.
    uint64_t id = next_listener_id_++;
    page_listeners_[id] = event_of();
    answer_now(reply, ctx, true, id);
  } else if (kind == "unlisten") {
    // An unknown or malformed id removes nothing and is still answered as a success.
    if (msg.contains("id") && msg["id"].is_number_unsigned()) page_listeners_.erase(msg["id"].get<uint64_t>());
    answer_now(reply, ctx, true, nullptr);
  } else if (kind == "emit") {
    std::string event = event_of();
    nlohmann::json payload = msg.value("payload", nlohmann::json());
    // Answered before the app handles the event, so the page does not wait for that work.
    answer_now(reply, ctx, true, nullptr);
    app_.page_emitted(event, payload);
  } else {
    answer_now(reply, ctx, false, "malformed bridge message");
  }
}

}  // namespace veltrane::shell

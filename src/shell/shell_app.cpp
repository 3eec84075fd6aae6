/*
 * Starts the window and the event loop and carries the traffic between native code and the page.
 * Events for the page go through post_to_main, which queues them for the GTK thread; the window is
 * looked up only when the queued function runs, so an event that finds no window is dropped. Calls
 * from the page arrive in invoke and are answered through their InvokeReply. The end of the loop,
 * a relaunch and the loss of the window all lead to exit, which does not return.
 */
#include "shell/shell_app.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtk/gtk.h>

#include "core/paths.hpp"
#include "shell/main_window.hpp"
#include "shell/single_instance.hpp"

namespace veltrane::shell {
namespace {

// Lets AppHandle reach the application through the AppBackend interface. It keeps a plain
// reference, so the ShellApp must outlive each use of the handle.
class GtkBackend : public AppBackend {
 public:
  explicit GtkBackend(ShellApp& app) : app_(app) {}
  void emit_to_page(const std::string& event, nlohmann::json payload) override { app_.emit(event, std::move(payload)); }
  void emit_ordered_to_page(const std::string& event, nlohmann::ordered_json payload) override {
    app_.emit(event, std::move(payload));
  }
  void emit_text_to_page(const std::string& event, std::string payload_text) override {
    app_.emit_text(event, std::move(payload_text));
  }
  void post_to_main(std::function<void()> fn) override { app_.post_to_main(std::move(fn)); }
  GtkWindow* main_window() override;

 private:
  ShellApp& app_;
};

GtkWindow* GtkBackend::main_window() { return app_.window() ? app_.window()->window() : nullptr; }

// Removes the source after one run. GLib then calls free_posted, which deletes the function; it
// must not be deleted here as well.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Turns the first language name of the environment into a tag for the page: "de_DE.UTF-8" becomes
// "de-DE", and "sr_RS@latin" becomes "sr-RS". "C" and "POSIX" name no language and give an empty
// string, which page_facts sends as null.
std::string locale_tag() {
  const char* const* names = g_get_language_names();
  if (!names || !names[0] || std::string(names[0]) == "C" || std::string(names[0]) == "POSIX") return {};
  std::string tag = names[0];
  tag = tag.substr(0, tag.find_first_of(".@"));
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

ShellApp::ShellApp(AppContext context, CliMatches cli, std::vector<std::string> argv)
    : context_(std::move(context)), cli_(std::move(cli)), argv_(std::move(argv)) {
  // `*this` is still under construction here; that works because GtkBackend's constructor only
  // stores the reference.
  handle_ = std::make_shared<AppHandle>(std::make_shared<GtkBackend>(*this));
}

ShellApp::~ShellApp() = default;

void ShellApp::set_single_instance(std::unique_ptr<SingleInstance> instance) {
  single_instance_ = std::move(instance);
}

// If mkdtemp fails, the member stays empty and the next call tries again. mkdtemp writes the final
// name over the X's, so the template has to be a buffer of our own.
const std::string& ShellApp::private_temp_dir() {
  if (private_temp_dir_.empty()) {
    std::string tmpl = (std::filesystem::path(g_get_tmp_dir()) / "veltrane-XXXXXX").string();
    // mkdtemp creates the directory with mode 0700.
    if (::mkdtemp(tmpl.data())) private_temp_dir_ = tmpl;
  }
  return private_temp_dir_;
}

// Has a side effect: asking for "tempDir" creates the private directory on first use.
nlohmann::json ShellApp::page_facts() {
  struct utsname u {};
  ::uname(&u);
  std::string locale = locale_tag();
  return {
      {"os",
       {{"platform", "linux"},
        {"type", "linux"},
        {"family", "unix"},
        {"arch", "x86_64"},
        {"version", u.release},
        {"locale", locale.empty() ? nlohmann::json(nullptr) : nlohmann::json(locale)},
        {"eol", "\n"}}},
      {"cli", cli_.to_page()},
      // The page forms absolute paths under these (result files, app-data files).
      {"app",
       {{"name", context_.product_name},
        {"version", context_.version},
        {"identifier", context_.identifier},
        {"dataDir", veltrane::data_dir().string()},
        {"cacheDir", veltrane::cache_dir().string()},
        {"tempDir", private_temp_dir()}}},
  };
}

void ShellApp::post_to_main(std::function<void()> fn) {
  // Default priority instead of idle priority, so that posted work does not wait behind redraws.
  // Sources of equal priority run in the order they were added, which keeps events in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

void ShellApp::emit(const std::string& event, nlohmann::ordered_json payload) {
  post_to_main([this, event, payload = std::move(payload)] {
    if (window_) window_->deliver(event, payload);
  });
}

void ShellApp::emit_text(const std::string& event, std::string payload_text) {
  post_to_main([this, event, payload_text = std::move(payload_text)] {
    if (window_) window_->deliver_text(event, payload_text);
  });
}

void ShellApp::run() {
  post_to_main([this] {
    WindowOptions options;
    options.title = context_.window_title;
    options.width = context_.window_width;
    options.height = context_.window_height;
    options.automation = cli_.automation;
    window_ = std::make_unique<MainWindow>(*this, *context_.assets, options, page_facts());
    window_->show();
    // Set-up runs before any call of the page is handled: the page's
    // messages queue behind this callback on the same thread.
    if (hooks_.setup) hooks_.setup(*handle_);
  });
  gtk_main();
  exit(0);
}

void ShellApp::exit(int code) {
  // The exchange lets only the first caller run the hook. If the hook itself calls exit, that
  // inner call skips it and ends the process.
  if (!exiting_.exchange(true) && hooks_.exit) hooks_.exit(*handle_);
  if (!private_temp_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(private_temp_dir_, ignored);
  }
  // _exit does not flush stdio buffers, so it is done by hand.
  std::fflush(nullptr);
  // No static destructors: GTK and WebKit are not built to be torn down.
  ::_exit(code);
}

void ShellApp::relaunch() {
  // Must come before the spawn: with the lock still held, the new process would hand its arguments
  // to this one and quit.
  if (single_instance_) single_instance_->release();
  // argv[0] may be a bare name; start the very executable that runs now.
  std::vector<std::string> argv = argv_;
  // If the link cannot be read, the original argv[0] is used.
  if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
    if (argv.empty()) argv.emplace_back();
    argv[0] = self;
    g_free(self);
  }
  // These pointers refer to the strings in `argv`, which must not change until the spawn returns.
  // The list ends with a null, as exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "relaunch failed: %s\n", err->message);
    g_error_free(err);
  }
  exit(0);
}

void ShellApp::invoke(const std::string& name, nlohmann::json args, bool is_bytes, InvokeReply reply) {
  // A "plugin:" name never falls through to the command handler. An unknown name of either kind
  // gets an error reply, so the page is not left waiting.
  if (name.rfind("plugin:", 0) == 0) {
    if (!plugins_.dispatch(*this, name, args, reply)) reply_err(reply, "Command " + name + " not found");
    return;
  }
  if (commands_ && commands_->dispatch(*handle_, name, std::move(args), is_bytes, reply)) return;
  reply_err(reply, "Command " + name + " not found");
}

// An event from the page goes to the native side first and then back to the page, so listeners on
// both sides get it.
void ShellApp::page_emitted(const std::string& event, const nlohmann::json& payload) {
  handle_->deliver_page_event(event, payload);
  if (window_) window_->deliver(event, payload);
}

void ShellApp::on_main_window_destroyed() {
  // Runs before the exit hook, which exit calls next.
  if (hooks_.window_destroyed) hooks_.window_destroyed(*handle_);
  // The last window is gone: the loop ends.
  exit(0);
}

// The colon is part of the match: with the scheme "app", "app:open" is taken and "apple:x" is not.
// Matching links are sent together as one array, and other arguments are ignored.
void ShellApp::on_second_instance(const std::vector<std::string>& args, const std::string&) {
  if (window_) window_->focus();
  std::vector<std::string> urls;
  for (auto& a : args)
    for (auto& scheme : context_.deep_link_schemes)
      if (a.rfind(scheme + ":", 0) == 0) urls.push_back(a);
  if (!urls.empty()) emit("deep-link://new-url", urls);
}

}  // namespace veltrane::shell

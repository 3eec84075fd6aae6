// The running application: owns the window "main", routes the page's calls
// (named commands to the command handler, "plugin:" calls to the plug-ins),
// queues native events and work onto the GTK thread, and runs the set-up,
// window-destroyed and exit hooks at their moments. GTK thread unless noted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/cli.hpp"
#include "shell/command_handler.hpp"
#include "shell/plugin_registry.hpp"

namespace veltrane::shell {

class MainWindow;
class SingleInstance;

struct AppHooks {
  std::function<void(AppHandle&)> setup;
  std::function<void(AppHandle&)> window_destroyed;
  std::function<void(AppHandle&)> exit;
};

class ShellApp {
 public:
  ShellApp(AppContext context, CliMatches cli, std::vector<std::string> argv);
  ~ShellApp();

  const AppContext& context() const { return context_; }
  const CliMatches& cli() const { return cli_; }
  AppHandle& handle() { return *handle_; }
  PluginRegistry& plugins() { return plugins_; }
  MainWindow* window() { return window_.get(); }

  void set_command_handler(std::shared_ptr<CommandHandler> handler) { commands_ = std::move(handler); }
  void set_hooks(AppHooks hooks) { hooks_ = std::move(hooks); }
  void set_single_instance(std::unique_ptr<SingleInstance> instance);

  // Runs the event loop; at its first turn the window opens and set-up runs.
  [[noreturn]] void run();

  // Any thread.
  void post_to_main(std::function<void()> fn);
  void emit(const std::string& event, nlohmann::ordered_json payload);
  void emit_text(const std::string& event, std::string payload_text);
  // Runs the exit hook once and ends the process with `code`.
  [[noreturn]] void exit(int code);
  // Starts a new instance with the same arguments and ends this one.
  [[noreturn]] void relaunch();

  // From the bridge.
  void invoke(const std::string& name, nlohmann::json args, bool is_bytes, InvokeReply reply);
  void page_emitted(const std::string& event, const nlohmann::json& payload);
  void on_main_window_destroyed();
  // From the single-instance socket.
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

  // The facts injected into the page (os, cli, app), as the bridge contract
  // (bridge_contract.json) lists them.
  nlohmann::json page_facts();

 private:
  AppContext context_;
  CliMatches cli_;
  std::vector<std::string> argv_;
  std::shared_ptr<AppHandle> handle_;
  PluginRegistry plugins_;
  std::shared_ptr<CommandHandler> commands_;
  AppHooks hooks_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::atomic<bool> exiting_{false};
  // A directory only this user can enter, for files the page hands to other
  // programs (clipboard exports); made on first use, removed at exit.
  std::string private_temp_dir_;
  const std::string& private_temp_dir();
};

}  // namespace veltrane::shell

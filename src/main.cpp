// Entry of the application process: start-up in a fixed order (PATH from the
// login shell, crash reporting, plug-ins, hooks, the application context on
// a large-stack thread), then the GTK event loop, which ends the process.
#include <gtk/gtk.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "core/fatal.hpp"
#include "core/log/logger.hpp"
#include "core/process/child.hpp"
#include "shell/app_context.hpp"
#include "shell/cli.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/desktop_integration.hpp"
#include "shell/glib_log.hpp"
#include "shell/login_shell_path.hpp"
#include "shell/context_thread.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"
#include "shell/single_instance.hpp"

#if __has_include("commands/app_hooks.hpp") && defined(VELTRANE_HAVE_COMMANDS) && !defined(VELTRANE_SHELL_ONLY)
#include "commands/app_hooks.hpp"
#define VELTRANE_WITH_COMMANDS 1
#endif

using namespace veltrane::shell;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A peer that goes away must give EPIPE on write, never end the app.
  veltrane::process::ignore_sigpipe();

  import_login_shell_path();
  // Kept for the life of the process; never closed.
  static auto crash_reporting = start_crash_reporting(configured_crash_report_dsn(), RELEASE());

  // Plug-ins in their start-up order; single instance (second) is set up
  // when the app is built, below.
  PluginRegistry plugins;
  register_shell_open_plugin(plugins);
  register_deep_link_plugin(plugins);
  register_store_plugin(plugins);
  register_fs_plugin(plugins);
  register_dialog_plugin(plugins);
  register_clipboard_plugin(plugins);
  register_process_plugin(plugins);
  register_updater_plugin(plugins);
  register_log_plugin(plugins);
  register_cli_plugin(plugins);
  register_window_plugin(plugins);
  register_app_plugin(plugins);
  register_path_plugin(plugins);
  veltrane::log::Config log_config = veltrane::log::default_config();

  AppHooks hooks;
  std::shared_ptr<CommandHandler> handler;
#ifdef VELTRANE_WITH_COMMANDS
  handler = veltrane::commands::make_command_handler();
  hooks.window_destroyed = [](AppHandle& app) { veltrane::commands::on_window_destroyed(app); };
  hooks.exit = [](AppHandle& app) { veltrane::commands::on_exit(app); };
#endif

  AppContext context = build_app_context_on_large_stack();

  // Building the app: the command line, then the single-instance check
  // (a second start hands over its arguments and ends here).
  CliOutcome cli = parse_cli(context.cli_description, context.deep_link_schemes, argc, argv);
  if (!cli.matches) {
    std::fputs(cli.text.c_str(), cli.exit_code == 0 ? stdout : stderr);
    return cli.exit_code;
  }
  auto instance = std::make_unique<SingleInstance>(SingleInstance::default_dir());
  ShellApp* app_ptr = nullptr;
  if (!instance->acquire(args, [&app_ptr](std::vector<std::string> a, std::string cwd) {
        if (app_ptr) app_ptr->on_second_instance(a, cwd);
      }))
    return 0;

  if (auto started = veltrane::log::init(log_config); !started)
    veltrane::fatal("error while running the application: " + started.error().display());
  // The "veltrane" links a browser opens come to this executable.
  install_desktop_entry_in_background();
  route_glib_log();
  gtk_init(&argc, &argv);
  static ShellApp app(std::move(context), *cli.matches, args);
  app_ptr = &app;
  app.plugins() = std::move(plugins);
  app.set_command_handler(handler);
#ifdef VELTRANE_WITH_COMMANDS
  hooks.setup = [matches = *cli.matches](AppHandle& a) { veltrane::commands::setup(a, matches); };
#endif
  app.set_hooks(std::move(hooks));
  app.set_single_instance(std::move(instance));
  app.run();
}

// Start-up glue: the dispatcher with the services of this build, and the
// set-up step and shut-down hooks run by main on the GTK thread.
#include "commands/app_hooks.hpp"

#include "commands/dispatcher.hpp"
#include "core/fatal.hpp"
#include "core/log/logger.hpp"
#include "db/setup.hpp"
#include "etl/connector_dirs.hpp"
#include "etl/live_connectors.hpp"
#include "mysql/connection/simple_query_iterator.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/app_handle.hpp"
#include "shell/cli.hpp"
#include "python_manager/python_manager.hpp"
#include "ssh_tunnel/tunnel_threads.hpp"

namespace veltrane::commands {

namespace {

// Unexpected exceptions of the Python worker go to crash reporting with their
// extra values, and to the log, credentials masked; with reporting off only
// the log sees them.
void report_python_exceptions() { python_manager::report_python_exceptions_to_crash_client(); }

}  // namespace

void report_geometry_errors_to_crash_client() {
  mysql::set_geometry_error_reporter([](const std::string& message) {
    log::error("veltrane::mysql", message);
    shell::capture_error(message);
  });
}

std::shared_ptr<shell::CommandHandler> make_command_handler() {
  return std::make_shared<CommandDispatcher>(default_services());
}

void setup(shell::AppHandle& app, const shell::CliMatches& cli) {
  report_python_exceptions();
  report_geometry_errors_to_crash_client();
  auto done = db::run_setup(app, db::SetupOptions{cli.smoke_test, cli.debug_text()});
  if (!done) fatal("Failed to setup app: error encountered during setup hook: " + done.error().display());
  // Folders of import steps an earlier process was killed during (catalog
  // and state files included); those of a running instance are locked.
  etl::sweep_stale_connector_dirs();
}

void on_window_destroyed(shell::AppHandle& app) { db::close_all_connections(app); }

void on_exit(shell::AppHandle&) {
  // Import runs still going: their containers would outlive the app.
  etl::stop_live_connectors(std::chrono::seconds(10));
  // Tunnel threads write through libssh2 and OpenSSL, whose global state the
  // process's exit clean-up takes down: they end and are joined first.
  ssh_tunnel::stop_tunnel_threads(std::chrono::seconds(5));
  db::reset_cache_results();
}

}  // namespace veltrane::commands

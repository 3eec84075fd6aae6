// Start-up glue between the shell and the command surface: the command
// handler the bridge dispatches to, the set-up step and the two shut-down
// hooks. All four are called by main on the GTK thread.
#pragma once

#include <memory>

namespace veltrane::shell {
class AppHandle;
class CommandHandler;
struct CliMatches;
}  // namespace veltrane::shell

namespace veltrane::commands {

// The dispatcher of every named command.
std::shared_ptr<shell::CommandHandler> make_command_handler();

// Directories, app.db with its extensions, the settings store and DbState;
// then the folders of import steps a killed process left are swept.
// Runs to completion on the GTK thread; fatal failures end the process.
// Smoke-test mode comes from the parsed command line.
void setup(shell::AppHandle& app, const shell::CliMatches& cli);

// MySQL geometry cells the driver cannot read go to crash reporting (an
// error event, no extra values) and the log. Done by `setup`.
void report_geometry_errors_to_crash_client();

// Closes every live client (app_db included) under the manager's write lock.
void on_window_destroyed(shell::AppHandle& app);

// Stops the containers of import runs still going and the threads of every
// SSH tunnel, then empties the cached result directory.
void on_exit(shell::AppHandle& app);

}  // namespace veltrane::commands

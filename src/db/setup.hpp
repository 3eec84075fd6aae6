// The set-up step and the two shut-down hooks. The step runs once, on the
// GTK thread, before any command is served: directories, app.db with its
// vector extensions, the settings store, the ConnectionManager around the
// internal client, DbState; in smoke-test mode also the embedded DuckDB
// connection. Progress goes to stdout as fixed lines; failures other than
// the settings store's end the process.
#pragma once

#include <string>

#include "core/result.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::db {

struct SetupOptions {
  bool smoke_test = false;
  // Debug rendering of the command-line parse outcome, for "cli matches: ".
  std::string cli_matches;
};

// Returns only the settings store's error.
Result<void> run_setup(shell::AppHandle& app, const SetupOptions& options);

// Closes every live client under the manager's write lock (waits for it).
void close_all_connections(shell::AppHandle& app);

// Removes the cached result directory and creates it again, empty.
void reset_cache_results();

}  // namespace veltrane::db

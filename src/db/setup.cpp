/*
 * Brings the application's storage and connection state up at start and handles them again at
 * shutdown. run_setup works in dependency order: directories, the internal SQLite client, its
 * extensions, the settings store, and then the DbState that joins them and is registered with the
 * app. close_all_connections later finds that same DbState through the app handle, while
 * reset_cache_results touches just the file system. The helpers at the top turn a failed step into
 * a fatal exit with its cause.
 */
#include "db/setup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/fatal.hpp"
#include "core/files/private_dir.hpp"
#include "core/files/staged_file.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "database/sqlite_client.hpp"
#include "db/db_state.hpp"
#include "db/directories.hpp"
#include "db/settings_store.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::db {

namespace fs = std::filesystem;

namespace {

// std::endl flushes each line, so progress printed before a fatal exit is not lost in the buffer
// when stdout is a pipe.
void line(const std::string& text) { std::cout << text << std::endl; }

[[noreturn]] void fatal_with(const std::string& text, const std::string& cause) { fatal(text + ": " + cause); }

// Creates `dir` with its parents (0777 before the umask); an existing one is fine.
void create_dir_or_fatal(const fs::path& dir, const char* failure_text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fatal_with(failure_text, IoError::from_errno(ec.value()).debug());
}

// The same for a directory of result rows: a new one is its owner's only
// (0700); an existing one is kept as it is unless this user cannot use it.
void create_private_dir_or_fatal(const fs::path& dir, const char* failure_text) {
  if (auto made = create_private_dir(dir); !made) fatal_with(failure_text, made.error().debug());
}

}  // namespace

Result<void> run_setup(shell::AppHandle& app, const SetupOptions& options) {
  line("App starting...");

  // Must come before the SQLite connection: app.db is opened in this directory, and SQLite does
  // not create missing parents.
  create_dir_or_fatal(app_dir(), "Could not create App directory!");
  create_private_dir_or_fatal(query_result_dir(QueryResultDir::Cache), "Could not create Cache directory!");
  create_private_dir_or_fatal(query_result_dir(QueryResultDir::Persistent), "Could not create Persistent directory!");
  create_private_dir_or_fatal(cache_dir() / "data-previews", "Could not create Cache directory!");
  create_private_dir_or_fatal(data_dir() / "data-previews", "Could not create Persistent directory!");
  // Temporary files of result writes an earlier process was killed during.
  for (auto dir : {QueryResultDir::Cache, QueryResultDir::Persistent}) remove_staged_leftovers(query_result_dir(dir));
  line("Created directories");

  auto client = database::SqliteClient::connect((app_dir() / "app.db").string(), std::nullopt);
  if (!client) fatal_with("App startup failed: Could not connect to internal SQLite database.", client.error().debug());
  // The extensions live beside the executable; without its directory nothing can load.
  if (auto dir = relative_command_path("vector0.so"); !dir) {
    fatal_with("Could not evaluate executable dir", dir.error().debug());
  }
  if (auto loaded = client->init_vector_extensions(); !loaded) {
    fatal_with("App startup failed: Could not initialize SQLite extensions.", loaded.error().debug());
  }
  line("Connected to internal databases");

  auto store = SettingsStore::open(app_dir() / "store.bin");
  if (!store) return std::move(store).error();

  // The client goes behind the mutex only once its extensions are loaded, so no other holder can
  // meet it half set up. Both `client` and `store` are moved from here and must not be used below.
  auto app_db = std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client));
  auto state = std::make_shared<DbState>(DbState{
      std::make_shared<runtime::RwLock<database::ConnectionManager>>(std::move(*store), std::move(app_db)),
      std::make_shared<runtime::AsyncMutex<CancellationTokens>>(),
  });
  app.manage<DbState>(state);

  line("cli matches: " + options.cli_matches);

  if (options.smoke_test) {
    line("Running in smoke test mode...");
    line("Test duckdb connection...");
    // The state comes in as a parameter, which the coroutine frame owns; a capture would live in
    // the lambda object instead. block_on holds this thread until the connection attempt is over.
    auto connected = runtime::block_on([](std::shared_ptr<DbState> s) -> runtime::awaitable<Result<void>> {
      // The write guard lives until the coroutine returns, so the whole connection attempt runs
      // under the manager's exclusive lock.
      auto guard = co_await s->connection_manager->write();
      auto r = co_await guard->ensure_embedded_duckdb(database::kEmbeddedDuckdbConnId);
      if (r) line("Test duckdb connection ok");
      co_return r;
    }(state));
    if (!connected) fatal_with("Could not create embedded duckdb connection", connected.error().debug());
  }

  line("App startup ok");
  return ok();
}

void close_all_connections(shell::AppHandle& app) {
  auto state = app.state<DbState>();
  // If run_setup returned early with the settings store's error, no DbState was registered and
  // there is nothing to close.
  if (!state) return;
  auto guard = state->connection_manager->blocking_write();
  guard->disconnect_all();
}

// Best effort: errors of both steps are dropped, so a removal that fails midway can leave old
// files behind. Recreating through create_private_dir gives a new directory the same owner-only
// mode as at set-up.
void reset_cache_results() {
  const fs::path dir = query_result_dir(QueryResultDir::Cache);
  std::error_code ec;
  fs::remove_all(dir, ec);
  (void)create_private_dir(dir);
}

}  // namespace veltrane::db

// The chDB benchmarks' side of ours: the app with one saved chDB connection
// on a fresh directory, its queries run as the page runs them in the SQL
// console (page_road.hpp): the first run connects (starting its kestrun),
// each run's `select` keeps its result in the cache folder and is followed
// by the `clear_result_cache` of the run before.
#pragma once

#include <filesystem>
#include <string>

#include "command_app.hpp"
#include "page_road.hpp"

namespace veltrane::bench {

// The page's saved chDB connection on the directory `dir`.
inline PageRun chdb_page_connection(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  PageRun run;
  run.conn_id = "bench-chdb";
  run.db_type = "chdb";
  run.details = {{"type", "chdb"}, {"name", "bench"}, {"path", dir.string()}, {"has_password", false}};
  return run;
}

class ChdbApp {
 public:
  // `dir` holds the app's database and the chDB directory (XDG_CACHE_HOME
  // and XDG_DATA_HOME must point into it already).
  explicit ChdbApp(const std::filesystem::path& dir)
      : app_{(std::filesystem::create_directories(dir), dir / "app.db")}, run_{chdb_page_connection(dir / "chdb")} {}

  CommandApp::Answer run(const std::string& query) {
    run_.query = query;
    run_.operation_id = new_operation_id();
    return replay_console_run(app_, run_);
  }

 private:
  CommandApp app_;
  PageRun run_;
};

}  // namespace veltrane::bench

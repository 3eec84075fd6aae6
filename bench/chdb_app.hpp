// The chDB benchmarks' side of ours: the command table with one chDB
// connection (its own kestrun on a fresh directory), selects sent as the
// page sends them (by default the console's, `noPreparedStatements: true`)
// and their results kept in the cache folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "command_app.hpp"
#include "core/runtime/runtime.hpp"
#include "database/chdb_client.hpp"
#include "database/database.hpp"
#include "database/result_paths.hpp"
#include "support/build_paths.hpp"

namespace veltrane::bench {

class ChdbApp {
 public:
  // `dir` holds the app's database, the chDB directory and the result files
  // (XDG_CACHE_HOME and XDG_DATA_HOME must point into it already).
  explicit ChdbApp(const std::filesystem::path& dir) : ChdbApp(dir, connect(dir)) {}

  CommandApp::Answer select(const std::string& query, const std::string& operation_id,
                            bool no_prepared_statements = true) {
    return app_.select(query, operation_id, no_prepared_statements);
  }

  // Removes the result files kept so far.
  void clear_results() {
    for (auto d : {db::QueryResultDir::Cache, db::QueryResultDir::Persistent}) {
      const auto folder = db::query_result_dir(app_.app(), d);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
  }

  // kestrun's process.
  pid_t worker() const { return worker_; }

 private:
  ChdbApp(const std::filesystem::path& dir, database::ChdbClient client)
      : worker_{*client.worker_pid()},
        app_{database::DbClient(database::DbClient::Chdb::of(std::move(client))),
             dir / "app.db"} {
    clear_results();
  }

  static database::ChdbClient connect(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto chdb = runtime::block_on(database::ChdbClient::connect(
        (dir / "chdb").string(), std::nullopt, runtime::CancellationToken(),
        database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    require(chdb, "chDB");
    return std::move(*chdb);
  }

  pid_t worker_;
  CommandApp app_;
};

}  // namespace veltrane::bench

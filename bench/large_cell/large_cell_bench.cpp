// One large text cell from the test PostgreSQL on the console's road: the
// `select` command with the arguments the SQL console sends (kept in the
// cache, `noPreparedStatements: true`), from the call to its answer, each
// run a child process whose peak resident memory is read when it ends. The
// event's text is made as the window makes it, then dropped. The goal is
// about twice the cell on top of the same road's peak for a one-byte cell.
//
// Needs the test services' env (VELTRANE_TEST_PG_*). Usage: large_cell_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "commands/test_app.hpp"
#include "database/result_paths.hpp"
#include "database/sqlite_client.hpp"
#include "db/db_state.hpp"
#include "pg_bench_client.hpp"
#include "select_bench.hpp"
#include "shell/command_handler.hpp"

using namespace veltrane;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Makes each event's text for the page, as the window does, and keeps none.
class PageTextBackend : public shell::AppBackend {
 public:
  void emit_to_page(const std::string&, Json payload) override { (void)payload.dump(); }
  void emit_ordered_to_page(const std::string&, nlohmann::ordered_json payload) override {
    (void)shell::page_json_text(payload);
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }
};

[[noreturn]] void select_cell(size_t bytes, const fs::path& dir) {
  shell::AppHandle app{std::make_shared<PageTextBackend>()};
  fs::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
  auto app_db = database::SqliteClient::connect((dir / "app.db").string(), std::nullopt);
  if (!app_db) _exit(1);
  auto state = std::make_shared<db::DbState>(db::DbState{
      std::make_shared<runtime::RwLock<database::ConnectionManager>>(
          nullptr, std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db))),
      std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>()});
  state->connection_manager->blocking_write()->insert(
      database::ConnectionKey{"pg", std::nullopt},
      database::Connection{database::DbClient(database::DbClient::Postgresql{
                                   std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(bench::connect_pg_client())}),
                               {}});
  app.manage(state);
  commands::CommandDispatcher dispatcher{commands::default_services()};
  const auto answer = commands::testing::call(dispatcher, app, "select",
                                              Json{{"connId", "pg"},
                                                   {"query", "select repeat('x', " + std::to_string(bytes) + ") as cell"},
                                                   {"bindValues", Json::array()},
                                                   {"operationId", "cell"},
                                                   {"persist", true},
                                                   {"dir", "Cache"},
                                                   {"noPreparedStatements", true}});
  if (!answer.ok) {
    std::fprintf(stderr, "select failed: %s\n", answer.value.dump().c_str());
    _exit(1);
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("veltrane-large-cell-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  const auto peak = [&](size_t bytes) {
    std::vector<double> peaks;
    for (int r = 0; r < runs; ++r) {
      peaks.push_back(bench::measure([&](int) { select_cell(bytes, dir); }).peak_mib);
      fs::remove_all(dir / "cache");
      fs::remove(dir / "app.db");
    }
    return median(peaks);
  };
  const double base = peak(1);
  std::printf("a one-byte cell: peak %.0f MiB\n", base);
  // Larger cells outlast the command helper's 20 s wait on a busy machine.
  for (const size_t mib : {100}) {
    const double cell = static_cast<double>(mib) * 1e6 / (1 << 20);
    const double ours = peak(mib * 1'000'000);
    std::printf("one cell of %zu MB: peak %.0f MiB, %.2f times the cell above the one-byte run (goal about 2)\n", mib,
                ours, (ours - base) / cell);
    const std::string what = "PostgreSQL one " + std::to_string(mib) + " MB text cell, console road: peak memory";
    print_figure(what.c_str(), ours, base + 2 * cell, "MiB");
  }
  fs::remove_all(dir);
  return 0;
}

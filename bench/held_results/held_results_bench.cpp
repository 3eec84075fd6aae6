// The roads that hold a result whole, past their bound: `select_internal`
// and `execute_batch` with the arguments the page sends, on PostgreSQL,
// MySQL, SQLite, chDB (its kestrun beside) and DuckDB (its Python worker
// beside), for 300 MB of text in rows of 1 KB,
// each run a child process whose tree (kestrun included) is sampled for
// its peak resident memory. The answer past the bound is the error that
// says the statement ran; a script drops its rows as they come. The floor
// is the same road's peak for a one-row result; the goal is no more than a
// small multiple of the bound (256 MiB) above it, whatever the output.
// Then one large bind value on the same road, whose cost is a small
// multiple of its size (the floor there: the value itself).
//
// Needs the test services' env (VELTRANE_TEST_PG_*, VELTRANE_TEST_MYSQL_*),
// except for the engines that run without a server.
// Usage: held_results_bench [runs [engine]] (an engine's name: its roads only)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "command_app.hpp"
#include "commands/test_app.hpp"
#include "database/mysql_client.hpp"
#include "mysql_bench_details.hpp"
#include "pg_bench_client.hpp"
#include "select_bench.hpp"
#include "timing.hpp"

using namespace veltrane;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Engine {
  const char* name;
  std::string large;  // 300 MB of text in rows of 1 KB
  std::function<database::DbClient(const fs::path&)> open;
};

database::DbClient open_mysql(const fs::path&) {
  auto pair = database::MySqlConnectionHolder::open(bench::mysql_server_details(), bench::env("VELTRANE_TEST_MYSQL_PASSWORD"), false, 0);
  bench::require(pair, "connect");
  return database::DbClient(database::DbClient::Mysql{pair->main, pair->backup});
}

database::DbClient open_chdb(const fs::path& dir) {
  auto client = runtime::block_on(database::ChdbClient::connect(
      (dir / ("chdb-" + std::to_string(::getpid()))).string(), std::nullopt, runtime::CancellationToken(),
      database::ChdbStartOptions{(fs::read_symlink("/proc/self/exe").parent_path() / "kestrun").string()}));
  bench::require(client, "chdb");
  return database::DbClient(database::DbClient::Chdb::of(std::move(*client)));
}

// Through the Python worker beside the benchmark, as the app finds it.
database::DbClient open_duckdb(const fs::path&) {
  auto client = runtime::block_on(database::DuckDbClient::connect_in_memory("bench-duck", std::nullopt, std::nullopt,
                                                                            runtime::CancellationToken()));
  bench::require(client, "duckdb");
  return database::DbClient(
      database::DbClient::Duckdb{std::make_shared<runtime::AsyncMutex<database::DuckDbClient>>(std::move(*client))});
}

const std::vector<Engine>& engines() {
  static const std::vector<Engine> all = {
      {"PostgreSQL", "SELECT repeat('x', 1000) AS c FROM generate_series(1, 300000)",
       [](const fs::path&) {
         return database::DbClient(database::DbClient::Postgresql{
             std::make_shared<runtime::AsyncMutex<database::PostgresClient>>(bench::connect_pg_client())});
       }},
      {"MySQL", "SELECT REPEAT('x', 1000) AS c FROM seq_1_to_300000", open_mysql},
      {"SQLite",
       "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 300000) "
       "SELECT hex(zeroblob(500)) AS c FROM g",
       [](const fs::path& dir) {
         auto client = database::SqliteClient::connect((dir / ("data-" + std::to_string(::getpid()) + ".db")).string(),
                                                       std::nullopt);
         bench::require(client, "sqlite");
         return database::DbClient(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*client)));
       }},
      {"chDB", "SELECT repeat('x', 1000) AS c FROM numbers(300000)", open_chdb},
      {"DuckDB", "SELECT repeat('x', 1000) AS c FROM range(300000)", open_duckdb},
  };
  return all;
}

// Child: one command on a fresh app with the engine's connection open;
// `bind` bytes of text as its one bind value, when given.
[[noreturn]] void run_road(const Engine& engine, const std::string& command, const std::string& query,
                           const fs::path& dir, size_t bind = 0) {
  bench::CommandApp app(engine.open(dir), dir / ("app-" + std::to_string(::getpid()) + ".db"), "held");
  Json args = {{"connId", "held"}, {"query", query}, {"operationId", bench::new_operation_id()}};
  if (command == "select_internal") args["bindValues"] = Json::array();
  if (bind > 0) {
    std::string value(bind, 'x');
    args["bindValues"].push_back(std::move(value));
  }
  // The answer past the bound is an error, which `call` would end the run
  // with: the command goes through the dispatcher here.
  commands::CommandDispatcher dispatcher{commands::default_services()};
  const auto answer = commands::testing::call(dispatcher, app.app(), command, std::move(args));
  const bool refused = !answer.ok && answer.value.is_string() &&
                       answer.value.get<std::string>().rfind("The statement ran, but its rows are too large", 0) == 0;
  if (!answer.ok && !refused) {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), answer.page_text.c_str());
    _exit(1);
  }
  // No destructors: the sampler has seen the workers while they ran.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto skipped = [&](const Engine& engine) { return !only.empty() && only != engine.name; };
  const fs::path dir = fs::temp_directory_path() / ("veltrane-held-results-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  for (const auto& engine : engines()) {
    if (skipped(engine)) continue;
    for (const std::string command : {"select_internal", "execute_batch"}) {
      const auto peak = [&](const std::string& query) {
        std::vector<double> peaks;
        for (int r = 0; r < runs; ++r) {
          peaks.push_back(bench::measure([&](int) { run_road(engine, command, query, dir); }).peak_mib);
        }
        return median(peaks);
      };
      const double base = peak("SELECT 'x' AS c");
      const double ours = peak(engine.large);
      const std::string what = std::string(engine.name) + " " + command + ", 300 MB of text: peak memory";
      std::printf("%s: peak %.0f MiB, %.0f MiB above a one-row result\n", what.c_str(), ours, ours - base);
      print_figure(what, ours, base, "MiB", "at most about 4 times the bound (256 MiB) above the floor");
    }
  }
  // A large bind value, as the page's arguments hold it once read: what
  // it costs on its way to the engine, in multiples of its size (the text
  // itself included).
  constexpr size_t kBind = 500'000'000;
  for (const auto& engine : engines()) {
    const std::string name = engine.name;
    if ((name != "PostgreSQL" && name != "SQLite") || skipped(engine)) continue;
    const std::string query = name == "SQLite" ? "SELECT length(?1) AS n" : "SELECT length($1) AS n";
    const auto peak = [&](size_t bind) {
      std::vector<double> peaks;
      for (int r = 0; r < runs; ++r) {
        peaks.push_back(bench::measure([&](int) { run_road(engine, "select_internal", query, dir, bind); }).peak_mib);
      }
      return median(peaks);
    };
    const double base = peak(1);
    const double ours = peak(kBind);
    const double size_mib = kBind / double(1 << 20);
    const std::string what = name + " select_internal, one 500 MB bind value: peak memory";
    std::printf("%s: peak %.0f MiB, %.2f times the value above a one-byte value\n", what.c_str(), ours,
                (ours - base) / size_mib);
    print_figure(what, ours, base + size_mib, "MiB", "at most about 3 times the value above the floor");
  }
  fs::remove_all(dir);
  return 0;
}

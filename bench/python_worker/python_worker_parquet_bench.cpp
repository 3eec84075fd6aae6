// A 1,000,000-row DuckDB query written to Parquet through the Python worker,
// against the same COPY run directly on libduckdb in this process (the
// engine's own Parquet writer), in alternating rounds; the ratio is the
// median of the rounds' own ratios.
#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "python_manager/python_manager.hpp"
#include "figure.hpp"
#include "support/build_paths.hpp"
#include "timing.hpp"

using namespace veltrane;
using namespace veltrane::python_manager;

namespace {

constexpr const char* kQuery =
    "SELECT range AS id, range * 0.5 AS half, 'row ' || range AS label FROM range(1000000)";
constexpr int kRounds = 5;

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-python-bench";
  std::filesystem::create_directories(dir);
  const std::string via_worker = (dir / "worker.parquet").string();
  const std::string direct = (dir / "direct.parquet").string();

  PythonManager::Options options;
  options.program = [] { return Result<std::string>(std::string(VELTRANE_BUNDLE_DIR) + "/resources/veltrane_python_bin/main"); };
  PythonManager manager(options);
  auto connected =
      runtime::block_on(manager.duckdb_connect(std::nullopt, std::string("bench"), std::nullopt, true, std::nullopt));
  if (!connected || !runtime::block_on(connected->receiver.recv())) {
    std::fprintf(stderr, "worker connect failed\n");
    return 1;
  }
  duckdb_database db;
  duckdb_connection conn;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &conn);
  const std::string copy = std::string("COPY (") + kQuery + ") TO '" + direct + "' (FORMAT parquet)";
  std::vector<double> worker_runs, direct_runs;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(via_worker);
    const auto worker_start = std::chrono::steady_clock::now();
    auto submitted = runtime::block_on(manager.duckdb_query_to_file(std::nullopt, std::string("bench"), std::nullopt,
                                                                    std::string(kQuery), {}, via_worker));
    auto reply = submitted ? runtime::block_on(submitted->receiver.recv()) : std::nullopt;
    worker_runs.push_back(seconds_since(worker_start));
    if (!reply || !*reply) {
      std::fprintf(stderr, "worker query failed\n");
      return 1;
    }
    std::filesystem::remove(direct);
    const auto direct_start = std::chrono::steady_clock::now();
    duckdb_result result;
    const bool ok = duckdb_query(conn, copy.c_str(), &result) == DuckDBSuccess;
    direct_runs.push_back(seconds_since(direct_start));
    duckdb_destroy_result(&result);
    if (!ok) {
      std::fprintf(stderr, "direct COPY failed\n");
      return 1;
    }
  }
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  const Ratios ratios = paired_ratios(worker_runs, direct_runs);
  std::printf("1,000,000 rows to Parquet through the worker: %.3f s\n", median(worker_runs));
  std::printf("1,000,000 rows to Parquet directly on libduckdb: %.3f s\n", median(direct_runs));
  std::printf("ratio worker/direct: %.2f (%.2f-%.2f)\n", ratios.median, ratios.lowest, ratios.highest);
  print_figure("Python worker: 1,000,000 rows to Parquet (floor: libduckdb's COPY in process)", median(worker_runs),
               median(direct_runs), "s", ratios);
  std::filesystem::remove_all(dir);
  return 0;
}

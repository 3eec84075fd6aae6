// A kept-result select of N rows x 10 text columns of 32 characters through
// the `select` command as the console sends it, on a chDB connection (its
// kestrun worker), from the call to its answer with the Parquet file closed,
// against the same query on the engine library in process with its output
// written to /dev/null. CPU and peak memory count kestrun as well as the
// application's process.
//
// Usage: chdb_select_bench [runs] [shape name part]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "chdb_app.hpp"
#include "chdb_lib/engine_library.hpp"
#include "chdb_lib/raw.hpp"
#include "select_bench.hpp"
#include "support/build_paths.hpp"

using namespace veltrane;

int main(int argc, char** argv) {
  bench::SelectBench b;
  b.engine = "chDB";
  // chDB's select reads the same way whatever noPreparedStatements says, so
  // the table view's road would time the console's again.
  b.roads = {{"console", true}};
  const std::pair<const char*, long> sizes[] = {{"100k", 100'000}, {"1M", 1'000'000}, {"3M", 3'000'000}};
  for (const auto& [name, rows] : sizes) {
    b.shapes.push_back(
        {std::string(name) + " x 10 texts",
         bench::select_columns(10, [](int c) { return "hex(MD5(toString(number + " + std::to_string(c) + ")))"; },
                               "numbers(" + std::to_string(rows) + ")")});
  }
  b.ours = [](const std::string& query, bool no_prepared_statements, int report) {
    const auto dir = std::filesystem::temp_directory_path() / ("chdb-select-bench-" + std::to_string(getpid()));
    bench::ChdbApp app(dir);
    const auto answer = app.select(query, "bench", no_prepared_statements);
    // Read while kestrun still runs: it is killed, not waited for.
    bench::report_run(report, answer, bench::process_usage(app.worker()));
    std::filesystem::remove_all(dir);
    _exit(0);
  };
  b.floor = [](const std::string& query) {
    const auto dir = std::filesystem::temp_directory_path() / ("chdb-select-floor-" + std::to_string(getpid()));
    auto lib = chdb_lib::EngineLibrary::load(VELTRANE_BUNDLE_DIR "/libchdb.so");
    if (!lib) _exit(1);
    auto raw = chdb_lib::RawChdbClient::connect(**lib, dir.string(), database::ChdbClient::kDefaultNamedCollections);
    if (!raw) _exit(1);
    auto out = raw->query(query, "JSONCompactStrings", true);
    if (!out || !*out) _exit(1);
    std::FILE* null = std::fopen("/dev/null", "wb");
    std::fwrite((*out)->data(), 1, (*out)->size(), null);
    std::fclose(null);
    std::filesystem::remove_all(dir);
    _exit(0);
  };
  return bench::run_select_bench(b, argc, argv);
}

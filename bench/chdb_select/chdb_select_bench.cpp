// A kept-result select of N rows x 10 text columns of 32 characters on the
// page's road (its `connect`, which starts kestrun, then the `select` as the
// console sends it), from the app's start to the answer with the Parquet
// file closed, against the same query on the engine library in process with
// its output written to /dev/null. CPU and peak memory count kestrun as well
// as the application's process. kestrun's resident memory while it streams
// (about 300 MiB) is the engine's own: the library holds as much in process.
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
  b.floor_name = "libchdb in process";
  // chDB's select reads the same way whatever noPreparedStatements says, so
  // the table view's road would time the console's again.
  b.roads = {{"console", true}};
  const std::pair<const char*, long> sizes[] = {{"100k", 100'000}, {"1M", 1'000'000}, {"3M", 3'000'000}};
  for (const auto& [name, rows] : sizes) {
    b.shapes.push_back(
        {std::string(name) + " x 10 texts",
         bench::select_columns(10, [](int c) { return "hex(MD5(toString(number + " + std::to_string(c) + ")))"; },
                               "numbers(" + std::to_string(rows) + ")"),
         false, "wall <= 1.3"});
  }
  b.connection = [] {
    bench::PageConnection c;
    // Under the bench's own directory, removed at its end.
    c.run = bench::chdb_page_connection(std::filesystem::path(std::getenv("XDG_DATA_HOME")) /
                                        ("chdb-" + std::to_string(getpid())));
    return c;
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
  const int status = bench::run_select_bench(b, argc, argv);
  std::printf("kestrun's ~300 MiB while it streams is the engine's own floor: libchdb holds as much in process.\n");
  return status;
}

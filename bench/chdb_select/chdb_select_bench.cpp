// A kept-result select of N rows x 10 text columns of 32 characters on the
// page's road (its `connect`, which starts kestrun, then the `select` as the
// console sends it), from the app's start to the answer with the Parquet
// file closed, against the engine library's best roads through the same
// query in process: its TabSeparated output streamed to /dev/null as it
// comes, and beside it the engine writing the rows as a Parquet file itself
// (INTO OUTFILE, as a user of the engine alone would, and its Parquet output
// streamed to the file: on a 10M-row scan the faster of the two).
// CPU and peak memory count kestrun as well as the application's process.
// kestrun's resident memory while it streams (about 300 MiB) is the engine's
// own: the library holds as much in process.
//
// Usage: chdb_select_bench [runs] [shape name part]
#include <fcntl.h>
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

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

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
                               "numbers(" + std::to_string(rows) + ")"),
         false, "<= 1.1", "<= 1.5"});
  }
  b.connection = [] {
    bench::PageConnection c;
    // Under the bench's own directory, removed at its end.
    c.run = bench::chdb_page_connection(std::filesystem::path(std::getenv("XDG_DATA_HOME")) /
                                        ("chdb-" + std::to_string(getpid())));
    return c;
  };
  // The query's output in `format`, streamed by the engine to the file `out`.
  const auto stream_to = [](const std::string& query, const char* format, const std::string& out) {
    const auto dir = bench::floor_dir() / "chdb";
    auto lib = chdb_lib::EngineLibrary::load(VELTRANE_BUNDLE_DIR "/libchdb.so");
    if (!lib) _exit(1);
    auto raw = chdb_lib::RawChdbClient::connect(**lib, dir.string(), database::ChdbClient::kDefaultNamedCollections);
    if (!raw) _exit(1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(1);
    bool written = true;
    auto streamed = raw->query_chunks(query, format, [&](chdb_lib::OutputChunk& chunk) {
      written = write_all(fd, chunk.bytes());
      return written;
    });
    if (!streamed || !*streamed || !written) {
      std::fprintf(stderr, "the engine did not stream the query\n");
      _exit(1);
    }
    close(fd);
    _exit(0);
  };
  // The engine's own Parquet file, as a user of the engine alone writes one.
  const auto into_outfile = [](const std::string& query) {
    const auto dir = bench::floor_dir() / "chdb";
    auto lib = chdb_lib::EngineLibrary::load(VELTRANE_BUNDLE_DIR "/libchdb.so");
    if (!lib) _exit(1);
    auto raw = chdb_lib::RawChdbClient::connect(**lib, dir.string(), database::ChdbClient::kDefaultNamedCollections);
    if (!raw) _exit(1);
    const auto file = bench::floor_dir() / "rows.parquet";
    auto written = raw->query(query + " INTO OUTFILE '" + file.string() + "' FORMAT Parquet", "TabSeparated", true);
    if (!written || !std::filesystem::exists(file)) {
      std::fprintf(stderr, "the engine did not write the Parquet file\n");
      _exit(1);
    }
    _exit(0);
  };
  b.floors = {{"libchdb, TabSeparated streamed to /dev/null",
               [=](const std::string& query) { stream_to(query, "TabSeparated", "/dev/null"); }},
              {"libchdb, its own Parquet file (INTO OUTFILE)", into_outfile},
              {"libchdb, its Parquet streamed to a file",
               [=](const std::string& query) {
                 stream_to(query, "Parquet", (bench::floor_dir() / "rows.parquet").string());
               }}};
  const int status = bench::run_select_bench(b, argc, argv);
  std::printf("kestrun's ~300 MiB while it streams is the engine's own floor: libchdb holds as much in process.\n");
  return status;
}

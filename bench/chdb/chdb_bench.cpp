// Cost of the worker process: the same engine calls made through kestrun
// (the application's ChdbClient over the pipe) and directly on the library in
// this process. 1,000 small queries, then one 10,000,000-row scan written to
// a Parquet file. Prints both timings and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "chdb_lib/engine_library.hpp"
#include "chdb_lib/raw.hpp"
#include "core/runtime/runtime.hpp"
#include "database/chdb_client.hpp"
#include "figure.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veltrane::runtime::block_on;
using veltrane::runtime::CancellationToken;

// block_on needs a default-constructible value; a Result is not one.
template <class T>
veltrane::Result<T> wait(veltrane::runtime::awaitable<veltrane::Result<T>> work) {
  auto wrapped = [](veltrane::runtime::awaitable<veltrane::Result<T>> w)
      -> veltrane::runtime::awaitable<std::optional<veltrane::Result<T>>> { co_return co_await std::move(w); };
  return *veltrane::runtime::block_on(wrapped(std::move(work)));
}

constexpr int kSmallQueries = 1000;
const char kScan[] = "SELECT number, toString(number) AS s FROM numbers(10000000)";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void report(const char* what, double worker, double direct) {
  print_figure((std::string("chDB: ") + what).c_str(), worker, direct, "s");
  std::printf("%-32s kestrun %8.3f s   direct %8.3f s   ratio %6.2f\n", what, worker, direct,
              direct > 0 ? worker / direct : 0.0);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "chdb_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("chdb_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);

  // Through the worker.
  auto client = wait(veltrane::database::ChdbClient::connect(
      (dir / "worker_db").string(), std::nullopt, CancellationToken(),
      veltrane::database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
  if (!client) return fail(client.error().display());
  auto t = Clock::now();
  for (int i = 0; i < kSmallQueries; ++i) {
    auto r = wait(client->run_query("SELECT " + std::to_string(i) + " AS n", "JSONCompactStrings", true,
                                        CancellationToken()));
    if (!r) return fail(r.error().display());
  }
  const double worker_small = seconds_since(t);
  const fs::path worker_file = dir / "worker.parquet";
  t = Clock::now();
  auto sent = client->run_command(chdb_lib::request::QueryToFile{worker_file.string(), kScan, "Parquet", true});
  if (!sent) return fail(sent.error().display());
  auto reply = block_on(sent->second.recv());
  if (!reply || !*reply) return fail("the scan to Parquet failed in the worker");
  const double worker_scan = seconds_since(t);
  client->close();

  // Directly on the library.
  auto lib = chdb_lib::EngineLibrary::load(VELTRANE_BUNDLE_DIR "/libchdb.so");
  if (!lib) return fail(lib.error().display());
  auto raw = chdb_lib::RawChdbClient::connect(**lib, (dir / "direct_db").string(),
                                              veltrane::database::ChdbClient::kDefaultNamedCollections);
  if (!raw) return fail(raw.error().display());
  t = Clock::now();
  for (int i = 0; i < kSmallQueries; ++i) {
    auto r = raw->query("SELECT " + std::to_string(i) + " AS n", "JSONCompactStrings", true);
    if (!r) return fail(r.error().display());
  }
  const double direct_small = seconds_since(t);
  t = Clock::now();
  {
    auto r = raw->query(kScan, "Parquet", true);
    if (!r || !*r) return fail("the scan to Parquet failed in the library");
    std::ofstream out(dir / "direct.parquet", std::ios::binary);
    out.write(reinterpret_cast<const char*>((*r)->data()), static_cast<std::streamsize>((*r)->size()));
  }
  const double direct_scan = seconds_since(t);
  raw->disconnect();

  std::printf("chDB through kestrun versus in process\n");
  report("1,000 small queries", worker_small, direct_small);
  report("10,000,000 rows to Parquet", worker_scan, direct_scan);
  std::printf("Parquet sizes: kestrun %ju bytes, direct %ju bytes\n",
              static_cast<uintmax_t>(fs::file_size(worker_file)),
              static_cast<uintmax_t>(fs::file_size(dir / "direct.parquet")));
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}

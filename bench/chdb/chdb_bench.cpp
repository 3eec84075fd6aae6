// Cost of the worker process: 1,000 small queries run as the page runs them
// in the console (page_road.hpp: the `select`, each result kept, then the
// `clear_result_cache` of the one before; over kestrun) against the same
// queries directly on the library in this process, by the library's fastest
// road of those it has (each query's output in one buffer, as
// JSONCompactStrings or as TabSeparated: the faster one's rounds are the
// floor); then a 10,000,000-row scan written to a Parquet file by kestrun
// and in process (the engine's Parquet in one buffer written out, or
// streamed to the file as it comes: the faster). Sides alternate in every
// round and each ratio is the median of the rounds' own ratios. CPU counts
// this process and kestrun.
// With the argument "small" only the small queries run; with "ours" only our
// side of them, three rounds and no floor (for a profiler); with "parts" the
// small queries' cost along the road: the library in process (plain, then
// streamed as kestrun runs a select, then streamed with the engine's thread
// asleep between queries as kestrun's waits for the next request), the bare
// client over kestrun, the `select` command alone (not kept, then kept) and
// the page's whole run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "chdb_app.hpp"
#include "chdb_lib/engine_library.hpp"
#include "chdb_lib/raw.hpp"
#include "core/runtime/runtime.hpp"
#include "database/chdb_client.hpp"
#include "figure.hpp"
#include "process_usage.hpp"
#include "support/build_paths.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veltrane::runtime::block_on;
using veltrane::runtime::CancellationToken;

constexpr int kSmallQueries = 1000;
// Rounds of the small queries, alternating between the two sides so that
// neither gets the warmer machine; the medians are compared.
// The CPU time counts both processes' threads.
constexpr int kRounds = 9;
constexpr int kScanRounds = 3;
const char kScan[] = "SELECT number, toString(number) AS s FROM numbers(10000000)";

std::string small_query(int i) { return "SELECT " + std::to_string(i) + " AS n"; }

// Wall time and the CPU time of every process taking part.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// This process and kestrun (and whatever else of ours runs below it).
double our_cpu_seconds() { return own_cpu_seconds() + veltrane::bench::descendants_usage(getpid()).cpu; }

// The 1,000 queries, `one(i)` running query i. The clock starts after the
// first reading of the CPU time and stops before the second: reading it
// walks /proc, which the floor does not.
template <class F>
Cost thousand(F&& one) {
  const double cpu = our_cpu_seconds();
  const auto t = Clock::now();
  for (int i = 0; i < kSmallQueries; ++i) one(i);
  const double wall = std::chrono::duration<double>(Clock::now() - t).count();
  return Cost{wall, our_cpu_seconds() - cpu};
}

Cost small_queries_through(veltrane::bench::ChdbApp& app) {
  return thousand([&](int i) { app.run(small_query(i)); });
}

veltrane::Result<Cost> small_queries_direct(chdb_lib::RawChdbClient& raw, const char* format) {
  const auto t = Clock::now();
  const double cpu = own_cpu_seconds();
  for (int i = 0; i < kSmallQueries; ++i) {
    auto r = raw.query(small_query(i), format, true);
    if (!r) return veltrane::Error(r.error());
  }
  return Cost{std::chrono::duration<double>(Clock::now() - t).count(), own_cpu_seconds() - cpu};
}

// The library in this process, its session set up as the client sets up
// its own; the library outlives the connection that calls it.
struct DirectEngine {
  std::unique_ptr<chdb_lib::EngineLibrary> lib;
  chdb_lib::RawChdbClient raw;
};

chdb_lib::Expected<DirectEngine> connect_direct(const fs::path& db) {
  auto lib = chdb_lib::EngineLibrary::load(VELTRANE_BUNDLE_DIR "/libchdb.so");
  if (!lib) return lib.error();
  auto raw = chdb_lib::RawChdbClient::connect(**lib, db.string(),
                                              veltrane::database::ChdbClient::kDefaultNamedCollections);
  if (!raw) return raw.error();
  if (auto setup = raw->query(veltrane::database::ChdbClient::kSetupStatements, "Native", true); !setup) {
    return setup.error();
  }
  return DirectEngine{std::move(*lib), std::move(*raw)};
}

// The app's chDB client, with its own kestrun.
auto connect_over_kestrun(const fs::path& db) {
  return block_on(veltrane::database::ChdbClient::connect(
      db.string(), std::nullopt, CancellationToken(),
      veltrane::database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
}

// The rounds of one side.
struct Rounds {
  std::vector<double> wall, cpu;
  void add(const Cost& c) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
  }
};

// Of the floor's roads, the one whose median wall time is the lowest.
const std::pair<std::string, Rounds>& fastest(const std::vector<std::pair<std::string, Rounds>>& roads) {
  return *std::min_element(roads.begin(), roads.end(),
                           [](const auto& a, const auto& b) { return median(a.second.wall) < median(b.second.wall); });
}

void report(const std::string& what, const std::vector<double>& worker, const std::vector<double>& direct,
            const std::string& floor, const std::string& goal) {
  const Ratios r = paired_ratios(worker, direct);
  print_figure("chDB: " + what + " (floor: " + floor + ")", median(worker), median(direct), "s", r, goal);
  std::printf("%-36s kestrun %8.3f s   direct %8.3f s   ratio %6.2f (%.2f-%.2f)   floor: %s\n", what.c_str(),
              median(worker), median(direct), r.median, r.lowest, r.highest, floor.c_str());
}

int fail(const std::string& why) {
  std::fprintf(stderr, "chdb_bench: %s\n", why.c_str());
  return 1;
}

int parts(const fs::path& dir);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  const bool small_only = mode == "small";
  const fs::path dir = fs::temp_directory_path() / ("chdb_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  if (mode == "parts") {
    const int status = parts(dir);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return status;
  }
  // Through the commands and the worker; the first run connects.
  auto app = std::make_unique<veltrane::bench::ChdbApp>(dir / "app");
  app->run(small_query(0));
  if (mode == "ours") {
    for (int round = 0; round < 3; ++round) {
      const Cost c = small_queries_through(*app);
      std::printf("ours: %.3f s wall, %.3f s CPU\n", c.wall, c.cpu);
    }
    app.reset();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return 0;
  }
  // Directly on the library, in the same process.
  auto direct = connect_direct(dir / "direct_db");
  if (!direct) return fail(direct.error().display());
  chdb_lib::RawChdbClient* raw = &direct->raw;

  Rounds worker;
  std::vector<std::pair<std::string, Rounds>> floors{{"libchdb in process, JSONCompactStrings", {}},
                                                     {"libchdb in process, TabSeparated", {}}};
  const char* formats[] = {"JSONCompactStrings", "TabSeparated"};
  for (int round = 0; round < kRounds; ++round) {
    worker.add(small_queries_through(*app));
    for (size_t f = 0; f < floors.size(); ++f) {
      auto direct = small_queries_direct(*raw, formats[f]);
      if (!direct) return fail(direct.error().display());
      floors[f].second.add(*direct);
    }
  }
  const auto report_small = [&] {
    for (const auto& [name, rounds] : floors) {
      std::printf("%-36s %8.3f s wall, %8.3f s CPU\n", name.c_str(), median(rounds.wall), median(rounds.cpu));
    }
    const auto& [floor_name, floor] = fastest(floors);
    report("1,000 small queries, wall", worker.wall, floor.wall, floor_name, "<= 1.3");
    report("1,000 small queries, CPU", worker.cpu, floor.cpu, floor_name, "<= 1.3");
    print_shape("chDB: 1,000 small queries, the page's calls", 0, median(worker.cpu), median(worker.wall),
                median(floor.cpu), median(floor.wall), floor_name, "<= 1.3",
                paired_ratios(worker.cpu, floor.cpu).median, paired_ratios(worker.wall, floor.wall).median);
  };
  app.reset();
  if (small_only) {
    raw->disconnect();
    report_small();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return 0;
  }
  // The scan through the worker, without the command (it writes its own
  // file), against the library's two roads to a Parquet file, in turns.
  auto client = connect_over_kestrun(dir / "worker_db");
  if (!client) return fail(client.error().display());
  const fs::path worker_file = dir / "worker.parquet";
  const fs::path direct_file = dir / "direct.parquet";
  Rounds worker_scan;
  std::vector<std::pair<std::string, Rounds>> scan_floors{{"libchdb's Parquet in one buffer, written out", {}},
                                                          {"libchdb's Parquet streamed to the file", {}}};
  for (int round = 0; round < kScanRounds; ++round) {
    fs::remove(worker_file);
    double cpu = our_cpu_seconds();
    auto t = Clock::now();
    auto sent = client->run_command(chdb_lib::request::QueryToFile{worker_file.string(), kScan, "Parquet", true});
    if (!sent) return fail(sent.error().display());
    auto reply = block_on(sent->second.recv());
    if (!reply || !*reply) return fail("the scan to Parquet failed in the worker");
    worker_scan.add({seconds_since(t), our_cpu_seconds() - cpu});

    fs::remove(direct_file);
    cpu = own_cpu_seconds();
    t = Clock::now();
    {
      auto r = raw->query(kScan, "Parquet", true);
      if (!r || !*r) return fail("the scan to Parquet failed in the library");
      std::ofstream out(direct_file, std::ios::binary);
      out.write(reinterpret_cast<const char*>((*r)->data()), static_cast<std::streamsize>((*r)->size()));
    }
    scan_floors[0].second.add({seconds_since(t), own_cpu_seconds() - cpu});

    fs::remove(direct_file);
    cpu = own_cpu_seconds();
    t = Clock::now();
    {
      std::ofstream out(direct_file, std::ios::binary);
      auto streamed = raw->query_chunks(kScan, "Parquet", [&](chdb_lib::OutputChunk& chunk) {
        out.write(chunk.bytes().data(), static_cast<std::streamsize>(chunk.bytes().size()));
        return static_cast<bool>(out);
      });
      if (!streamed || !*streamed || !out) return fail("the scan to Parquet was not streamed by the library");
    }
    scan_floors[1].second.add({seconds_since(t), own_cpu_seconds() - cpu});
  }
  client->close();
  raw->disconnect();

  std::printf("chDB through kestrun versus in process\n");
  report_small();
  for (const auto& [name, rounds] : scan_floors) {
    std::printf("%-36s %8.3f s wall, %8.3f s CPU\n", name.c_str(), median(rounds.wall), median(rounds.cpu));
  }
  const auto& [scan_floor_name, scan_floor] = fastest(scan_floors);
  report("10,000,000 rows to Parquet, wall", worker_scan.wall, scan_floor.wall, scan_floor_name, "");
  report("10,000,000 rows to Parquet, CPU", worker_scan.cpu, scan_floor.cpu, scan_floor_name, "");
  std::printf("Parquet sizes: kestrun %ju bytes, direct %ju bytes\n",
              static_cast<uintmax_t>(fs::file_size(worker_file)),
              static_cast<uintmax_t>(fs::file_size(dir / "direct.parquet")));
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}

namespace {

// The select's arguments as the console sends them, kept or not.
nlohmann::json select_args(const std::string& query, const std::string& operation_id, bool persist) {
  return nlohmann::json{{"connId", "bench-chdb"},  {"query", query},
                        {"bindValues", nlohmann::json::array()}, {"operationId", operation_id},
                        {"dbType", "chdb"},        {"noPreparedStatements", true},
                        {"persist", persist},      {"dir", "Cache"}};
}

// The road's parts, each 1,000 queries a round; the rounds go through the
// parts in turn, and the medians are printed (ms a query).
int parts(const fs::path& dir) {
  using veltrane::bench::CommandApp;
  auto direct = connect_direct(dir / "direct_db");
  if (!direct) return fail(direct.error().display());
  chdb_lib::RawChdbClient* raw = &direct->raw;
  auto client = connect_over_kestrun(dir / "client_db");
  if (!client) return fail(client.error().display());
  fs::create_directories(dir / "app");
  CommandApp app(dir / "app" / "app.db");
  auto run = veltrane::bench::chdb_page_connection(dir / "app" / "chdb");
  run.query = small_query(0);
  run.operation_id = veltrane::bench::new_operation_id();
  veltrane::bench::replay_console_run(app, run);

  constexpr auto kAsleep = std::chrono::microseconds(300);
  const auto streamed = [&](int i) {
    if (!raw->query_chunks(small_query(i), "JSONCompactStrings", [](chdb_lib::OutputChunk&) { return true; })) std::exit(1);
  };
  std::vector<std::string> kept;  // the kept results' files, removed between rounds
  struct Part {
    const char* what;
    std::function<void(int)> one;
    double less_wall = 0;  // seconds of each query that are not the road's (a sleep)
    std::vector<double> wall, cpu;
  };
  std::vector<Part> road;
  road.push_back({"libchdb in process", [&](int i) {
                    if (!raw->query(small_query(i), "JSONCompactStrings", true)) std::exit(1);
                  }});
  road.push_back({"libchdb in process, streamed", streamed});
  road.push_back({"the same, 0.3 ms asleep before each (not counted)",
                  [&](int i) {
                    std::this_thread::sleep_for(kAsleep);
                    streamed(i);
                  },
                  std::chrono::duration<double>(kAsleep).count()});
  road.push_back({"ChdbClient::run_query over kestrun", [&](int i) {
                    if (!block_on(client->run_query(small_query(i), "JSONCompactStrings", true, {}))) std::exit(1);
                  }});
  road.push_back({"select command, not kept", [&](int i) {
                    app.call("select", select_args(small_query(i), veltrane::bench::new_operation_id(), false));
                  }});
  road.push_back({"select command, kept", [&](int i) {
                    kept.push_back(veltrane::bench::new_operation_id());
                    app.call("select", select_args(small_query(i), kept.back(), true), kept.back());
                  }});
  road.push_back({"the page's run (select, clear_result_cache)", [&](int i) {
                    run.query = small_query(i);
                    run.operation_id = veltrane::bench::new_operation_id();
                    veltrane::bench::replay_console_run(app, run);
                  }});
  for (int round = 0; round < kRounds; ++round) {
    for (auto& part : road) {
      const Cost c = thousand(part.one);
      part.wall.push_back(c.wall - part.less_wall * kSmallQueries);
      part.cpu.push_back(c.cpu);
      for (const auto& op : kept) app.call("clear_result_cache", nlohmann::json{{"operationId", op}, {"dir", "Cache"}});
      kept.clear();
    }
  }
  client->close();
  raw->disconnect();
  std::printf("%-52s %10s %10s   (medians of %d rounds of 1,000 queries)\n", "road part", "wall ms/q", "CPU ms/q",
              kRounds);
  for (const auto& part : road) {
    std::printf("%-52s %10.3f %10.3f\n", part.what, median(part.wall), median(part.cpu));
  }
  return 0;
}

}  // namespace

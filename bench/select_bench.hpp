// The select benchmarks' common driver. Each shape's query is run as the
// page runs it in the SQL console (page_road.hpp: the connection's
// `connect`, and MariaDB's `USE`, then the `select` with the console's
// arguments, kept in the cache folder), and on the table view's road the
// same with prepared statements. It is timed from the app's start to the
// select's answer, after the result event and the closed Parquet file,
// against the best roads of the engine's own programs doing the same work
// (its client or library streaming the rows to /dev/null and, where the
// engine writes Parquet, the engine writing the same rows as a Parquet
// file); ours and the floors alternate in each round, and each ratio is the
// median of the rounds' own ratios.
// Each run is a child process that starts its own app (its database, the
// command table) and opens its own connection, so wall, CPU and memory are
// those of the app from its start and of every process below it: CPU from
// the child's usage plus the workers of ours it started (kestrun, the
// Python worker), read before they end; memory the most the whole process
// tree held at once, sampled from /proc. Prints medians of the runs, the
// ratios ours / floor, the time from the result event (sent once the last
// row has arrived) to the answer, and the lines of scripts/bench.sh.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_app.hpp"
#include "page_road.hpp"
#include "database/database.hpp"
#include "database/result_paths.hpp"
#include "figure.hpp"
#include "process_usage.hpp"
#include "timing.hpp"

namespace veltrane::bench {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: start the test services and source their env file\n", name);
    std::exit(2);
  }
  return v;
}

// One test server's address from the test services' env: VELTRANE_TEST_<prefix>_HOST, _PORT, _USER and _DB.
struct ServerEnv {
  std::string host, port, user, database;
  uint16_t port_number() const { return static_cast<uint16_t>(std::stoi(port)); }
};

inline ServerEnv server_env(const std::string& prefix) {
  const auto var = [&](const char* what) { return env(("VELTRANE_TEST_" + prefix + "_" + what).c_str()); };
  return {var("HOST"), var("PORT"), var("USER"), var("DB")};
}

// `select c0, ..., c<n-1> from <from>`, `column(c)` giving column c's expression.
inline std::string select_columns(int n, const std::function<std::string(int)>& column, const std::string& from) {
  std::string q = "select ";
  for (int c = 0; c < n; ++c) {
    if (c) q += ", ";
    q += column(c) + " as c" + std::to_string(c);
  }
  return q + " from " + from;
}

// What a run's child writes on its report pipe before it ends: the seconds
// from the result event to the answer, and the usage of the processes of
// ours below it, read while they still run.
struct RunReport {
  double tail = 0;
  ProcessUsage others;
};

// Child: reports `answer` and the processes below this one on `report`.
inline void report_run(int report, const CommandApp::Answer& answer) {
  if (!answer.result_event) {
    std::fprintf(stderr, "select: no result event\n");
    _exit(1);
  }
  const RunReport r{std::chrono::duration<double>(answer.answered_at - *answer.result_event).count(),
                    descendants_usage(::getpid())};
  (void)!write(report, &r, sizeof r);
}

// What the page knows of the connection a shape runs on, and the secrets
// its `connect` finds saved.
struct PageConnection {
  PageRun run;  // conn_id, db_type, details, database
  std::function<void(secrets::SecretsStore&)> save_secrets = [](secrets::SecretsStore&) {};
};

// The page's saved connection of type `db_type` to the test server of
// `prefix` (server_env).
inline PageConnection server_page_connection(const std::string& prefix, const std::string& db_type,
                                             bool has_password) {
  const auto server = server_env(prefix);
  PageConnection c;
  c.run.conn_id = "bench-" + db_type;
  c.run.db_type = db_type;
  c.run.database = server.database;
  c.run.details = {{"type", db_type},   {"name", "bench"},           {"database", server.database},
                   {"host", server.host}, {"port", server.port_number()}, {"user", server.user},
                   {"has_password", has_password}};
  return c;
}

// Child: starts the app and runs `query` on the page's road; reports the run.
[[noreturn]] inline void run_page_select(const PageConnection& connection, const std::string& query,
                                         bool no_prepared_statements, int report) {
  CommandApp app(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / ("app-" + std::to_string(::getpid()) + ".db"));
  connection.save_secrets(app.secrets());
  PageRun run = connection.run;
  run.query = query;
  run.operation_id = new_operation_id();
  run.no_prepared_statements = no_prepared_statements;
  report_run(report, replay_console_run(app, run));
  // No destructors: the workers are read above, before anything stops them.
  _exit(0);
}

struct Sample {
  double wall = 0, cpu = 0, peak_mib = 0, tail = 0;
};

// Runs `child` in a process of its own; its CPU includes every process it
// started and waited for, and the others it reports; its memory is the
// most its process tree held at once.
inline Sample measure(const std::function<void(int report)>& child) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  // A child that flushes its copy of an unwritten buffer would print it again.
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(1);
  }
  close(fds[1]);
  TreeMemorySampler memory(pid);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double sampled_peak = memory.stop();
  Sample s;
  s.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  const auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  RunReport r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = RunReport{};
  close(fds[0]);
  s.cpu = secs(usage.ru_utime) + secs(usage.ru_stime) + r.others.cpu;
  // A peak between two samples shows in the child's own high-water mark.
  s.peak_mib = std::max(sampled_peak, static_cast<double>(usage.ru_maxrss) / 1024.0);
  s.tail = r.tail;
  return s;
}

struct Shape {
  std::string name;  // names the figures
  std::string query;
  bool console_only = false;  // a script: only roads without prepared statements take it
  // The ratios aimed at on the console's road against the first floor
  // ("" for none): e.g. "<= 1.0".
  std::string wall_goal = "";
  std::string cpu_goal = "";
};

struct Road {
  const char* name;  // names the figures
  bool no_prepared_statements;
};

// One road of the engine's own programs through the same work.
struct FloorRoad {
  std::string name;  // what it is, for the tables
  // Child: does the work (or execs the program that does it) and ends.
  std::function<void(const std::string& query)> run;
};

struct SelectBench {
  const char* engine;  // names the figures
  // Child: creates what the shapes read, when it is not there yet.
  std::function<void()> prepare = [] {};
  std::vector<Shape> shapes;
  std::vector<Road> roads{{"console", true}, {"table", false}};
  // The connection the page runs the shapes on; called in each run's child.
  std::function<PageConnection()> connection;
  // The first is the floor of the page-road table and of every road; the
  // others are set beside the console's road.
  std::vector<FloorRoad> floors;
};

inline std::string join_goals(const std::string& wall, const std::string& cpu) {
  std::string goal = "peak < 200 MiB";
  if (!wall.empty()) goal += ", wall " + wall;
  if (!cpu.empty()) goal += ", CPU " + cpu;
  return goal;
}

// Usage: <bench> [runs] [shape name part]: only the shapes whose name holds it.
inline int run_select_bench(const SelectBench& bench, int argc, char** argv) {
  const int runs = bench_runs(argc, argv, 5);
  const std::string only = argc > 2 ? argv[2] : "";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("veltrane-select-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  (void)measure([&](int) {
    bench.prepare();
    _exit(0);
  });

  std::printf("%-24s %-8s %28s %-44s %28s %16s %8s\n", "shape", "road", "ours wall/cpu/peak MiB", "floor",
              "floor wall/cpu/peak MiB", "ratio wall/cpu", "tail ms");
  for (const auto& shape : bench.shapes) {
    if (!only.empty() && shape.name.find(only) == std::string::npos) continue;
    struct Measured {
      Road road;
      std::vector<Sample> samples;
    };
    std::vector<Measured> roads;
    for (const auto& road : bench.roads) {
      if (road.no_prepared_statements || !shape.console_only) roads.push_back({road, {}});
    }
    std::vector<std::vector<Sample>> floors(bench.floors.size());
    const auto ours = [&](Measured& road) {
      road.samples.push_back(
          measure([&](int report) { run_page_select(bench.connection(), shape.query, road.road.no_prepared_statements, report); }));
      // The result file of a run goes before the next one.
      std::filesystem::remove_all(dir / "cache");
    };
    // Each round runs every side once, in turns, so that no side gets the
    // quieter machine.
    for (int r = 0; r < runs; ++r) {
      ours(roads[0]);
      for (size_t f = 0; f < bench.floors.size(); ++f) {
        floors[f].push_back(measure([&](int) { bench.floors[f].run(shape.query); }));
        std::filesystem::remove_all(dir / "floor");
      }
      for (size_t i = 1; i < roads.size(); ++i) ours(roads[i]);
    }
    const auto field = [](const std::vector<Sample>& samples, double Sample::*f) {
      std::vector<double> v;
      for (const auto& s : samples) v.push_back(s.*f);
      return v;
    };
    for (const auto& [road, samples] : roads) {
      const auto ow = field(samples, &Sample::wall), oc = field(samples, &Sample::cpu);
      const double om = median(field(samples, &Sample::peak_mib)), ot = median(field(samples, &Sample::tail));
      const std::string what = std::string(bench.engine) + " select (" + road.name + "), " + shape.name + ": ";
      const bool console = road.no_prepared_statements;
      for (size_t f = 0; f < bench.floors.size(); ++f) {
        if (f > 0 && !console) continue;
        const auto& floor = bench.floors[f];
        const auto fw = field(floors[f], &Sample::wall), fc = field(floors[f], &Sample::cpu);
        const Ratios rw = paired_ratios(ow, fw), rc = paired_ratios(oc, fc);
        std::printf("%-24s %-8s %10.2f s %6.2f s %6.0f %-44s %10.2f s %6.2f s %6.0f %7.2f %7.2f %8.0f\n",
                    shape.name.c_str(), road.name, median(ow), median(oc), om, floor.name.c_str(), median(fw),
                    median(fc), median(field(floors[f], &Sample::peak_mib)), rw.median, rc.median, ot * 1000.0);
        const bool headline = f == 0 && console;
        const std::string against = " (floor: " + floor.name + ")";
        print_figure(what + "wall" + against, median(ow), median(fw), "s", rw, headline ? shape.wall_goal : "");
        print_figure(what + "CPU" + against, median(oc), median(fc), "s", rc, headline ? shape.cpu_goal : "");
        if (headline) {
          print_shape(std::string(bench.engine) + " " + shape.name, om, median(oc), median(ow), median(fc),
                      median(fw), floor.name, join_goals(shape.wall_goal, shape.cpu_goal), rc.median, rw.median);
        }
      }
      // Goal: under 200 MiB whatever the size.
      print_figure(what + "peak memory", om, 200.0, "MiB", "<= 1");
      // Goal: within 100 ms of the last row.
      print_figure(what + "event to answer", ot * 1000.0, 100.0, "ms", "<= 1");
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// A floor's own scratch folder, emptied after each of its runs.
inline std::filesystem::path floor_dir() {
  const auto d = std::filesystem::path(std::getenv("XDG_DATA_HOME")).parent_path() / "floor";
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace veltrane::bench

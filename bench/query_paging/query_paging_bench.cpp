// The paging road of a 1,000,000-row result, on the page's road
// (page_road.hpp): the console's run of the query until its first page
// arrives, then a jump to the page at row 500,000, which the page serves by
// reading the 1,000-row batch that holds it from the result file through the
// embedded DuckDB, with the text the front end composes (the rows of a
// file_row_number range). Against the same query on a warm libduckdb
// connection in this process, its cells read as text as the page gets them,
// by the faster of the library's two roads to text: each cell asked for as
// text, or every column cast to text by the engine and its chunks read. The
// sides alternate in every round, and the ratio is the median of the rounds'
// own ratios; CPU counts this process and the Python worker that reads for
// the page.
#include <duckdb.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_app.hpp"
#include "database/duckdb_client.hpp"
#include "database/result_paths.hpp"
#include "figure.hpp"
#include "page_road.hpp"
#include "process_usage.hpp"
#include "timing.hpp"

using namespace veltrane;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 1,000,000 rows of ten columns from SQLite, written to Parquet by our
// writer: a page's batch is 10,000 cells.
constexpr const char* kQuery =
    "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 999999) "
    "SELECT i AS id, 'row ' || i AS label, i * 0.5 AS half, i % 7 AS c3, 'a' || (i % 100) AS c4, "
    "i * 3 AS c5, 'text ' || (i * 13 % 1000) AS c6, i % 2 = 0 AS c7, 'x' AS c8, 'last ' || i AS c9 FROM r";
constexpr int kPage = 10001;  // rows 500,000 to 500,049
constexpr int kPerPage = 50;
constexpr int kRuns = 31;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double own_peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("veltrane-paging-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  bench::CommandApp app(dir / "app.db");
  // The console's run on the app's own database, open since the app started.
  bench::PageRun console;
  console.conn_id = "app_db";
  console.db_type = "sqlite";
  console.first = false;
  console.query = kQuery;
  console.operation_id = bench::new_operation_id();
  const auto start = Clock::now();
  // The kept select opens the embedded DuckDB (and starts the Python worker)
  // while its rows are read, as the app does: no read here warms it.
  const auto kept = bench::replay_console_run(app, console);
  const double first_page_s = seconds(start, *kept.result_event), file_s = seconds(start, kept.answered_at);
  const std::string path =
      db::query_result_file_path(app.app(), console.operation_id, db::QueryResultDir::Cache)->string();
  const std::string source = "read_parquet(" + database::duckdb_literal(path) + ")";
  // setPage's read of a batch; timed to its result event, when the page has its rows.
  auto read_batch = [&](const std::string& query) {
    const std::string op = bench::new_operation_id();
    const auto asked = Clock::now();
    const auto answer = app.call("select", bench::batch_read_args(query, op), op);
    return seconds(asked, *answer.result_event);
  };
  // What the front end sends for a result of an engine other than DuckDB: every column by position.
  const std::vector<std::string> names = {"id", "label", "half", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
  std::string columns;
  for (size_t i = 0; i < names.size(); ++i) {
    columns += (i ? ", \"" : "\"") + std::to_string(i) + "\" AS " + names[i];
  }
  const int first_row = (kPage - 1) * kPerPage;
  const int batch_start = first_row / 1000 * 1000;
  const std::string batch_query = bench::positional_batch_query(database::duckdb_literal(path), names, first_row);
  const std::string offset_query =
      "SELECT " + columns + " FROM " + source + " LIMIT 1000 OFFSET " + std::to_string(batch_start);

  // The first batch a page reads after the select: whatever is left of the
  // worker's start is paid here.
  const double first_batch_s = read_batch(batch_query);
  const auto workers = bench::descendants(::getpid());
  if (workers.size() != 1) {
    std::fprintf(stderr, "expected one Python worker, found %zu processes\n", workers.size());
    return 1;
  }
  const pid_t worker = workers.front();
  // Both processes' CPU over `run`, apart. The worker's comes in clock ticks
  // of 10 ms, about one batch: a run reads as 0 or a tick, so its share is
  // the mean over the runs, whose sum is exact to a tick; this process's own
  // share is exact and its median is taken.
  struct CpuRuns {
    std::vector<double> own, worker;
    double worker_mean() const {
      double sum = 0;
      for (double w : worker) sum += w;
      return worker.empty() ? 0 : sum / static_cast<double>(worker.size());
    }
    double figure() const { return median(own) + worker_mean(); }
  };
  auto cpu_of = [&](CpuRuns& into, auto&& run) {
    const double own = own_cpu(), theirs = bench::process_usage(worker).cpu;
    run();
    into.worker.push_back(bench::process_usage(worker).cpu - theirs);
    into.own.push_back(own_cpu() - own);
  };

  duckdb_database db;
  duckdb_connection conn;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &conn);
  auto failed = [](duckdb_result& result) {
    std::fprintf(stderr, "direct read failed: %s\n", duckdb_result_error(&result));
    std::exit(1);
  };
  // A read's end: its seconds from `start`, once it is known to have read text.
  auto done = [](duckdb_result& result, Clock::time_point start, size_t chars) {
    duckdb_destroy_result(&result);
    const double s = seconds(start, Clock::now());
    if (chars == 0) {
      std::fprintf(stderr, "direct read returned no text\n");
      std::exit(1);
    }
    return s;
  };
  // Each cell asked for as text.
  auto direct = [&](const std::string& q) {
    const auto start = Clock::now();
    duckdb_result result;
    if (duckdb_query(conn, q.c_str(), &result) != DuckDBSuccess) failed(result);
    size_t chars = 0;
    for (idx_t r = 0; r < duckdb_row_count(&result); r++)
      for (idx_t c = 0; c < duckdb_column_count(&result); c++) {
        char* v = duckdb_value_varchar(&result, c, r);
        if (v) chars += std::char_traits<char>::length(v);
        duckdb_free(v);
      }
    return done(result, start, chars);
  };
  // Every column cast to text by the engine, its vectors read chunk by chunk.
  auto direct_cast = [&](const std::string& q) {
    const std::string as_text = "SELECT COLUMNS(*)::VARCHAR FROM (" + q + ")";
    const auto start = Clock::now();
    duckdb_result result;
    if (duckdb_query(conn, as_text.c_str(), &result) != DuckDBSuccess) failed(result);
    size_t chars = 0;
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
      const idx_t rows = duckdb_data_chunk_get_size(chunk);
      for (idx_t c = 0; c < duckdb_data_chunk_get_column_count(chunk); c++) {
        duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
        auto* cells = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
        uint64_t* valid = duckdb_vector_get_validity(vector);
        for (idx_t r = 0; r < rows; r++) {
          if (valid && !duckdb_validity_row_is_valid(valid, r)) continue;
          const uint32_t n = duckdb_string_t_length(cells[r]);
          // Its bytes are touched, as a reader of the text would.
          if (n > 0) chars += n + (duckdb_string_t_data(&cells[r])[n - 1] == '\0');
        }
      }
      duckdb_destroy_data_chunk(&chunk);
    }
    return done(result, start, chars);
  };
  struct DirectRoad {
    const char* name;
    std::function<double(const std::string&)> read;
    std::vector<double> runs;
    CpuRuns cpu;
  };
  std::vector<DirectRoad> roads{{"each cell as text", direct}, {"cast to text by the engine, chunks read", direct_cast}};
  std::vector<double> batch_runs, direct_first_runs, direct_offset_runs;
  CpuRuns batch_cpu;
  for (int i = 0; i < kRuns; i++) {
    cpu_of(batch_cpu, [&] {
      batch_runs.push_back(read_batch(batch_query));
    });
    direct_first_runs.push_back(direct("SELECT " + columns + " FROM " + source + " LIMIT 1000"));
    for (auto& road : roads) cpu_of(road.cpu, [&] { road.runs.push_back(road.read(batch_query)); });
    direct_offset_runs.push_back(direct(offset_query));
  }
  duckdb_disconnect(&conn);
  duckdb_close(&db);

  const DirectRoad& best = *std::min_element(
      roads.begin(), roads.end(), [](const DirectRoad& a, const DirectRoad& b) { return median(a.runs) < median(b.runs); });
  const double batch_s = median(batch_runs);
  const double direct_s = median(best.runs), direct_first_s = median(direct_first_runs);
  const double batch_cpu_s = batch_cpu.figure(), direct_cpu_s = best.cpu.figure();
  // The worker's CPU is a mean over the runs (above), so the CPU ratio is of the two figures.
  const Ratios wall_ratios = paired_ratios(batch_runs, best.runs);
  std::printf("1,000,000 rows of 10 columns from SQLite: first page after %.3f s, result file complete after %.3f s\n", first_page_s, file_s);
  std::printf("the first batch read after it: %.4f s\n", first_batch_s);
  std::printf("result file: %.1f MB\n", static_cast<double>(fs::file_size(path)) / 1e6);
  std::printf("direct libduckdb, the file's first 1,000 rows: %.4f s\n", direct_first_s);
  std::printf("page %d through the commands, its 1,000-row batch: %.4f s (median of %d)\n", kPage, batch_s, kRuns);
  for (const auto& road : roads) {
    std::printf("the same query on a warm libduckdb connection, %s: %.4f s, CPU %.4f s\n", road.name,
                median(road.runs), road.cpu.figure());
  }
  std::printf("the same rows by LIMIT 1000 OFFSET %d on libduckdb: %.4f s\n", batch_start, median(direct_offset_runs));
  std::printf("ratio batch/direct (%s): %.2f (%.2f-%.2f; goal <= 1.3); of the fastest runs: %.4f s / %.4f s\n",
              best.name, wall_ratios.median, wall_ratios.lowest, wall_ratios.highest,
              *std::min_element(batch_runs.begin(), batch_runs.end()),
              *std::min_element(best.runs.begin(), best.runs.end()));
  std::printf("CPU of the batch, this process and the worker: %.4f s (the worker %.4f s); directly: %.4f s\n",
              batch_cpu_s, batch_cpu.worker_mean(), direct_cpu_s);
  std::printf("peak memory: the worker %.1f MiB, this process (the file's writer and the direct reads) %.1f MiB\n",
              bench::process_usage(worker).peak_mib, own_peak_mib());
  const std::string floor = std::string("the same query, warm libduckdb, ") + best.name;
  print_figure("Deep page: the 1,000-row batch at row 500,000 of 1M, wall (floor: " + floor + ")", batch_s, direct_s,
               "s", wall_ratios, "<= 1.3");
  print_figure("Deep page: CPU of that batch, the app and the Python worker (floor: " + floor + ")", batch_cpu_s,
               direct_cpu_s, "s", "<= 1.3");
  print_shape("deep page: the 1,000-row batch at row 500,000 of 1M", 0, batch_cpu_s, batch_s, direct_cpu_s, direct_s,
              floor, "<= 1.3", direct_cpu_s > 0 ? batch_cpu_s / direct_cpu_s : 0, wall_ratios.median);
  fs::remove_all(dir);
  return 0;
}

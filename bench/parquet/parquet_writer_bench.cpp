// Our Parquet writer against DuckDB's COPY ... (FORMAT parquet) for the same
// 1,000,000 rows of four nullable text columns, both uncompressed. The rows
// are built before either clock starts; DuckDB runs once on one thread (as
// our writer does) and once with its default threads.
#include <duckdb.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "arrow/parquet/file_writer.hpp"
#include "arrow/string_builder.hpp"
#include "figure.hpp"
#include "timing.hpp"

using namespace veltrane;

namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kBatchRows = 1024;

// The same rows as kFillSql.
std::vector<arrow::RecordBatchPtr> make_batches() {
  std::vector<arrow::Field> fields;
  for (const char* name : {"id", "label", "category", "sometimes"}) fields.push_back({name, arrow::utf8(), true});
  auto schema = std::make_shared<const arrow::Schema>(fields);
  std::vector<arrow::RecordBatchPtr> batches;
  for (int64_t start = 0; start < kRows; start += kBatchRows) {
    arrow::StringBuilder id, label, category, sometimes;
    for (int64_t i = start; i < std::min(kRows, start + kBatchRows); ++i) {
      id.append(std::to_string(i));
      label.append("row " + std::to_string(i) + " text");
      category.append("cat" + std::to_string(i % 20));
      if (i % 5 == 0) sometimes.append_null(); else sometimes.append("v" + std::to_string(i));
    }
    std::vector<arrow::ArrayPtr> columns = {*id.finish(), *label.finish(), *category.finish(), *sometimes.finish()};
    batches.push_back(*arrow::RecordBatch::make(schema, std::move(columns)));
  }
  return batches;
}

constexpr const char* kFillSql =
    "CREATE TABLE t AS SELECT range::VARCHAR AS id, 'row ' || range || ' text' AS label, "
    "'cat' || (range % 20) AS category, CASE WHEN range % 5 = 0 THEN NULL ELSE 'v' || range END AS sometimes "
    "FROM range(1000000)";

// CPU time of the whole process: on a busy machine a steadier figure than the
// wall clock for single-threaded work.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

bool run(duckdb_connection con, const std::string& sql) {
  duckdb_result result;
  const bool ok = duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  return ok;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-parquet-bench";
  std::filesystem::create_directories(dir);
  const auto ours = dir / "ours.parquet";
  const auto theirs = dir / "duckdb.parquet";

  const auto batches = make_batches();
  const auto start = std::chrono::steady_clock::now();
  const double ours_cpu0 = cpu_seconds();
  auto sink = arrow::parquet::FileSink::create(ours);
  if (!sink) return std::fprintf(stderr, "%s\n", sink.error().display().c_str()), 1;
  auto writer = arrow::parquet::FileWriter::open(std::move(*sink), batches.front()->schema());
  if (!writer) return std::fprintf(stderr, "%s\n", writer.error().display().c_str()), 1;
  for (const auto& b : batches) {
    if (auto r = (*writer)->write_batch(*b); !r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 1;
  }
  if (auto r = (*writer)->close(); !r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 1;
  const double ours_s = seconds_since(start);
  const double ours_cpu = cpu_seconds() - ours_cpu0;

  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) return 1;
  if (!run(con, kFillSql)) return 1;
  const std::string copy = "COPY t TO '" + theirs.string() + "' (FORMAT parquet, COMPRESSION uncompressed)";
  if (!run(con, "SET threads = 1")) return 1;
  const auto one_thread = std::chrono::steady_clock::now();
  const double duck_cpu0 = cpu_seconds();
  if (!run(con, copy)) return 1;
  const double duck_one_s = seconds_since(one_thread);
  const double duck_one_cpu = cpu_seconds() - duck_cpu0;
  if (!run(con, "RESET threads")) return 1;
  const auto all_threads = std::chrono::steady_clock::now();
  if (!run(con, copy)) return 1;
  const double duck_all_s = seconds_since(all_threads);
  // Same rows back from our file, or the comparison means nothing.
  const bool same = run(con, "CREATE TABLE back AS SELECT * FROM read_parquet('" + ours.string() + "')") &&
                    run(con, "SELECT CASE WHEN (SELECT count(*) FROM (SELECT * FROM t EXCEPT ALL SELECT * FROM back)) = 0 "
                            "AND (SELECT count(*) FROM back) = 1000000 THEN 1 ELSE error('rows differ') END");
  duckdb_disconnect(&con);
  duckdb_close(&db);

  std::printf("rows: %lld, 4 nullable text columns, uncompressed\n", static_cast<long long>(kRows));
  std::printf("our writer:            %.3f s (cpu %.3f s), %llu bytes\n", ours_s, ours_cpu,
              static_cast<unsigned long long>(std::filesystem::file_size(ours)));
  std::printf("duckdb COPY, 1 thread: %.3f s (cpu %.3f s), %llu bytes\n", duck_one_s, duck_one_cpu,
              static_cast<unsigned long long>(std::filesystem::file_size(theirs)));
  std::printf("duckdb COPY, default:  %.3f s\n", duck_all_s);
  std::printf("ratio ours / duckdb 1 thread: %.2f (cpu %.2f); ours / duckdb default: %.2f\n", ours_s / duck_one_s,
              ours_cpu / duck_one_cpu, ours_s / duck_all_s);
  std::printf("read back: %s\n", same ? "ok" : "FAILED");
  if (same) print_figure("Parquet writer: 1,000,000 text rows (floor: DuckDB COPY, 1 thread)", ours_s, duck_one_s, "s");
  std::filesystem::remove_all(dir);
  return same ? 0 : 1;
}

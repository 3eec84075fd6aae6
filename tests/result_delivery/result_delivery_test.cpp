// The result stream fed with batches at hand, the event names and the result
// paths, with an application handle whose backend records the events, in a
// private cache and data directory.
// Result files are read back by DuckDB.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "arrow/duckdb_oracle.hpp"
#include "arrow/string_builder.hpp"
#include "commands/test_app.hpp"
#include "core/plain_id.hpp"
#include "database/query_result.hpp"
#include "database/query_result_page_text.hpp"
#include "database/result_delivery.hpp"
#include "database/result_paths.hpp"
#include "database/result_stream.hpp"
#include "shell/app_handle.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::database {
namespace {

using testing::Cell;
using testing::DuckDbOracle;
using testing::Rows;
using db::QueryResultDir;
namespace fs = std::filesystem;

using commands::testing::RecordingBackend;

// Row i of the generated results: an id, and a second cell that is null,
// empty or a text in turn.
std::vector<Cell> row(int64_t i) {
  const Cell second = i % 3 == 0 ? Cell() : i % 3 == 1 ? Cell("") : Cell("v" + std::to_string(i));
  return {"r" + std::to_string(i), second};
}

Rows rows_between(int64_t from, int64_t to) {
  Rows rows;
  for (int64_t i = from; i < to; ++i) rows.push_back(row(i));
  return rows;
}

arrow::RecordBatchPtr batch_of(const Rows& rows, size_t width = 2) {
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayPtr> arrays;
  for (size_t c = 0; c < width; ++c) {
    fields.push_back({"id", arrow::utf8(), true});  // drivers may repeat names
    arrow::StringBuilder builder;
    for (const auto& r : rows) builder.append_optional(r[c]);
    arrays.push_back(*builder.finish());
  }
  return *arrow::RecordBatch::make(std::make_shared<const arrow::Schema>(std::move(fields)), std::move(arrays),
                                   static_cast<int64_t>(rows.size()));
}

// Consecutive batches of the generated rows with these sizes.
std::vector<arrow::RecordBatchPtr> batches_of_sizes(const std::vector<int64_t>& sizes) {
  std::vector<arrow::RecordBatchPtr> out;
  int64_t start = 0;
  for (auto n : sizes) {
    out.push_back(batch_of(rows_between(start, start + n)));
    start += n;
  }
  return out;
}

// A select's road through the stream: the columns, each batch, the end.
Result<void> deliver(shell::AppHandle& app, const std::vector<arrow::RecordBatchPtr>& batches,
                     const std::vector<ColumnInfo>& columns, bool persist, const std::string& operation_id,
                     QueryResultDir dir) {
  ResultStream stream(app, persist, operation_id, dir);
  VELTRANE_CHECK(stream.on_columns(columns));
  for (const auto& batch : batches) VELTRANE_CHECK(stream.on_batch(batch));
  return stream.finish();
}

nlohmann::json as_json(const Rows& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) {
    nlohmann::json cells = nlohmann::json::array();
    for (const auto& c : r) cells.push_back(c ? nlohmann::json(*c) : nlohmann::json(nullptr));
    out.push_back(std::move(cells));
  }
  return out;
}

const std::vector<ColumnInfo> kColumns = {{"id", "int4", 23, false}, {"id", std::nullopt, std::nullopt, true}};

class ResultDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    // The set-up step creates both results directories.
    fs::create_directories(db::query_result_dir(app_, QueryResultDir::Cache));
    fs::create_directories(db::query_result_dir(app_, QueryResultDir::Persistent));
  }

  fs::path result_file(const std::string& op, QueryResultDir dir = QueryResultDir::Cache) {
    return db::query_result_dir(app_, dir) / op;
  }
  // The names in the cache's results folder, hidden temporary files included.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(db::query_result_dir(app_, QueryResultDir::Cache))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  Rows file_rows(const fs::path& path) {
    return duck_.query("SELECT * FROM read_parquet(" + DuckDbOracle::literal(path.string()) + ")");
  }

  testing::TempDir home_{"result-delivery"};
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  shell::AppHandle app_{backend_};
  DuckDbOracle duck_;
};

TEST_F(ResultDeliveryTest, CarriedRowsTotalsAndFiles) {
  struct Case {
    const char* name;
    std::vector<int64_t> batch_sizes;
    bool persist;
    int64_t carried;
    bool file_expected;
  };
  const std::vector<Case> cases = {
      {"kept, 2,500 rows in 1,024/1,024/452", {1024, 1024, 452}, true, 1000, true},
      {"kept, exactly 1,000 rows", {1000}, true, 1000, true},
      {"kept, 999 rows in 500/499", {500, 499}, true, 999, true},
      {"kept, the limit falls on a batch boundary", {500, 500, 10}, true, 1000, true},
      {"not kept, 5,000 rows", {1024, 1024, 1024, 1024, 904}, false, 5000, false},
      {"kept, no batch at all", {}, true, 0, false},
      {"kept, one batch without rows", {0}, true, 0, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string op = "op-" + std::to_string(i);
    backend_->events.clear();
    const auto batches = batches_of_sizes(c.batch_sizes);
    int64_t total = 0;
    for (auto n : c.batch_sizes) total += n;

    auto r = deliver(app_, batches, kColumns, c.persist, op, QueryResultDir::Cache);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();

    ASSERT_EQ(backend_->events.size(), 1u) << c.name;
    const auto& [event, payload] = backend_->events[0];
    EXPECT_EQ(event, op) << c.name;
    EXPECT_EQ(payload["operation_id"], op) << c.name;
    EXPECT_EQ(payload["total_rows"], total) << c.name;
    EXPECT_EQ(payload["rows_from"], 0) << c.name;
    EXPECT_EQ(payload["rows_to"], c.carried) << c.name;
    EXPECT_EQ(payload["columns"], json::to_value(kColumns)) << c.name;
    EXPECT_EQ(payload["rows"], as_json(rows_between(0, c.carried))) << c.name;

    ASSERT_EQ(fs::exists(result_file(op)), c.file_expected) << c.name;
    if (c.file_expected) {
      EXPECT_EQ(file_rows(result_file(op)), rows_between(0, total)) << c.name;
    }
  }
}

TEST_F(ResultDeliveryTest, LargeCellsEndTheCarriedRowsEarly) {
  // Cells of `sizes` bytes, one row each, in one batch; a null second cell.
  const auto rows_of_sizes = [](const std::vector<size_t>& sizes) {
    Rows rows;
    for (size_t i = 0; i < sizes.size(); ++i) rows.push_back({std::string(sizes[i], static_cast<char>('a' + i)), Cell()});
    return rows;
  };
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool persist;
    size_t carried;
  };
  const std::vector<Case> cases = {
      {"kept: rows up to 8 MiB of text, the first one past it ends them", {3 * MiB, 3 * MiB, 3 * MiB, 10}, true, 2},
      {"kept: exactly 8 MiB still fits", {4 * MiB, 4 * MiB, 1}, true, 2},
      {"kept: a first cell too large for the event is left to the file", {9 * MiB, 10}, true, 0},
      {"not kept: every row travels, whatever its size", {9 * MiB, 10}, false, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string op = "large-" + std::to_string(i);
    backend_->events.clear();
    const Rows rows = rows_of_sizes(c.sizes);
    auto r = deliver(app_, std::vector{batch_of(rows)}, kColumns, c.persist, op, QueryResultDir::Cache);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    ASSERT_EQ(backend_->events.size(), 1u) << c.name;
    const auto& payload = backend_->events[0].second;
    EXPECT_EQ(payload["total_rows"], rows.size()) << c.name;
    EXPECT_EQ(payload["rows_to"], c.carried) << c.name;
    EXPECT_EQ(payload["rows"], as_json(Rows(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(c.carried)))) << c.name;
    if (c.persist) {
      EXPECT_EQ(file_rows(result_file(op)), rows) << c.name;
    }
  }
}

TEST_F(ResultDeliveryTest, BatchesOfEverySizeReachTheFileWholeAndInOrder) {
  // The writer takes small batches a run at a time; a batch too large for
  // the few that wait has it write less than a run (the pause lets it empty
  // the queue and wait first), and large ones fill the queue by bytes.
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> batches;  // rows, bytes of each first cell
    size_t pause_before = 0;                         // a batch's index; 0: none
  };
  const std::vector<Case> cases = {
      {"forty small batches", std::vector<std::pair<size_t, size_t>>(40, {1024, 6})},
      {"a batch too large for the small ones waiting", {{10, 6}, {10, 6}, {10, 6}, {1, 8 * MiB - 64}, {10, 6}}, 2},
      {"large batches, the queue full by bytes", std::vector<std::pair<size_t, size_t>>(7, {1, 3 * MiB})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string op = "sizes-" + std::to_string(i);
    ResultStream stream(app_, true, op, QueryResultDir::Cache);
    ASSERT_TRUE(stream.on_columns(kColumns));
    Rows all;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      Rows rows;
      for (size_t r = 0; r < c.batches[b].first; ++r) {
        rows.push_back({std::string(c.batches[b].second, static_cast<char>('a' + all.size() % 26)),
                        Cell(std::to_string(all.size()))});
        all.push_back(rows.back());
      }
      if (b == c.pause_before && b > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(stream.on_batch(batch_of(rows))) << c.name;
    }
    auto r = stream.finish();
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_TRUE(file_rows(result_file(op)) == all) << c.name;
  }
}

TEST_F(ResultDeliveryTest, EventPayloadAndFileColumns) {
  const Rows rows = {{"1", std::nullopt}, {"", "żółć 🙂"}};
  auto r = deliver(app_, std::vector{batch_of(rows)}, kColumns, true, "op_payload", QueryResultDir::Cache);
  ASSERT_TRUE(r) << r.error().display();
  // The page gets the members in declaration order, non-ASCII escaped.
  ASSERT_EQ(backend_->texts.size(), 1u);
  EXPECT_EQ(backend_->texts[0],
            R"({"operation_id":"op_payload","total_rows":2,"rows_from":0,"rows_to":2,)"
            R"("columns":[{"name":"id","type":"int4","oid":23,"is_binary":false},)"
            R"({"name":"id","type":null,"oid":null,"is_binary":true}],)"
            R"("rows":[["1",null],["","\u017c\u00f3\u0142\u0107 \ud83d\ude42"]]})");
  // Positional column names, and null kept apart from the empty text.
  const auto path = DuckDbOracle::literal(result_file("op_payload").string());
  EXPECT_EQ(duck_.query("SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet(" + path + "))"),
            (Rows{{"0"}, {"1"}}));
  EXPECT_EQ(duck_.query("SELECT \"0\", \"1\", \"1\" IS NULL FROM read_parquet(" + path + ")"),
            (Rows{{"1", std::nullopt, "true"}, {"", "żółć 🙂", "false"}}));
  EXPECT_EQ(duck_.query("SELECT decode(key) FROM parquet_kv_metadata(" + path + ")"), (Rows{{"ARROW:schema"}}));
}

TEST_F(ResultDeliveryTest, ResultWithoutColumnsIsSentWithoutAFile) {
  // Rows without columns (an engine's answer to a statement): only the count
  // is carried, and no file is written that no reader could open.
  auto r = deliver(app_, std::vector{batch_of(rows_between(0, 3), 0)}, {}, true, "op_nocols",
                                    QueryResultDir::Cache);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(backend_->texts.size(), 1u);
  EXPECT_EQ(backend_->texts[0],
            R"({"operation_id":"op_nocols","total_rows":3,"rows_from":0,"rows_to":0,"columns":[],"rows":[]})");
  EXPECT_FALSE(fs::exists(result_file("op_nocols")));
}

TEST_F(ResultDeliveryTest, DirectoryKinds) {
  for (auto dir : {QueryResultDir::Cache, QueryResultDir::Persistent}) {
    const std::string op = dir == QueryResultDir::Cache ? "in_cache" : "persistent";
    ASSERT_TRUE(deliver(app_, std::vector{batch_of({row(1)})}, kColumns, true, op, dir));
    const fs::path expected = home_.path() / (dir == QueryResultDir::Cache ? "cache" : "data") / "io.veltrane" /
                              "results" / op;
    EXPECT_EQ(db::query_result_file_path(app_, op, dir).value(), expected);
    EXPECT_EQ(file_rows(expected), (Rows{row(1)}));
  }
}

TEST_F(ResultDeliveryTest, ReplacesAnEarlierFileOfTheSameName) {
  { std::ofstream(result_file("again")) << std::string(1 << 20, 'x'); }
  ASSERT_TRUE(deliver(app_, std::vector{batch_of({row(1)})}, kColumns, true, "again", QueryResultDir::Cache));
  ASSERT_TRUE(deliver(app_, std::vector{batch_of({row(2)})}, kColumns, true, "again", QueryResultDir::Cache));
  EXPECT_EQ(file_rows(result_file("again")), (Rows{row(2)}));
  EXPECT_LT(fs::file_size(result_file("again")), 1000u);
}

// The file is written under a hidden temporary name and takes the result's
// name only once it is complete: a kill meanwhile leaves no half file under
// that name. An abort leaves nothing.
TEST_F(ResultDeliveryTest, TheFileTakesItsNameOnlyWhenComplete) {
  for (const bool complete : {true, false}) {
    ResultStream stream(app_, true, "staged", QueryResultDir::Cache);
    ASSERT_TRUE(stream.on_columns(kColumns));
    for (const auto& batch : batches_of_sizes({3, 4, 5})) ASSERT_TRUE(stream.on_batch(batch));
    const auto writing = names();
    ASSERT_EQ(writing.size(), 1u);
    EXPECT_TRUE(writing[0].starts_with(".staged.") && writing[0].ends_with(".part")) << writing[0];
    if (complete) {
      ASSERT_TRUE(stream.finish());
      EXPECT_EQ(names(), std::vector<std::string>{"staged"});
      EXPECT_EQ(file_rows(result_file("staged")), rows_between(0, 12));
      fs::remove(result_file("staged"));
    } else {
      stream.abort();
      EXPECT_EQ(names(), std::vector<std::string>{});
    }
  }
}

// A file prepared while the engine works (the driver's on_statement_sent) is
// the one the rows are written to; a result that gets no batch, and an
// abort, leave nothing of it; a preparation that failed fails the first
// batch as a creation then would, and a result without a batch not at all.
TEST_F(ResultDeliveryTest, APreparedFileIsTakenByTheFirstBatchOrRemoved) {
  {
    ResultStream stream(app_, true, "prepared", QueryResultDir::Cache);
    stream.on_statement_sent();
    const auto prepared = names();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_TRUE(prepared[0].starts_with(".prepared.") && prepared[0].ends_with(".part")) << prepared[0];
    ASSERT_TRUE(stream.on_columns(kColumns));
    for (const auto& batch : batches_of_sizes({3, 4})) ASSERT_TRUE(stream.on_batch(batch));
    EXPECT_EQ(names(), prepared);
    ASSERT_TRUE(stream.finish());
    EXPECT_EQ(names(), std::vector<std::string>{"prepared"});
    EXPECT_EQ(file_rows(result_file("prepared")), rows_between(0, 7));
    fs::remove(result_file("prepared"));
  }
  for (const bool abort : {false, true}) {
    ResultStream stream(app_, true, "no_rows", QueryResultDir::Cache);
    stream.on_statement_sent();
    ASSERT_TRUE(stream.on_columns(kColumns));
    if (abort) {
      stream.abort();
    } else {
      ASSERT_TRUE(stream.finish());
    }
    EXPECT_EQ(names(), std::vector<std::string>{}) << abort;
  }
  {
    // Not kept: nothing is prepared.
    ResultStream stream(app_, false, "unkept_prepared", QueryResultDir::Cache);
    stream.on_statement_sent();
    EXPECT_EQ(names(), std::vector<std::string>{});
    ASSERT_TRUE(stream.on_columns(kColumns));
    ASSERT_TRUE(stream.finish());
  }
  fs::remove_all(db::query_result_dir(app_, QueryResultDir::Cache));
  for (const bool with_rows : {false, true}) {
    backend_->events.clear();
    ResultStream stream(app_, true, "unpreparable", QueryResultDir::Cache);
    stream.on_statement_sent();
    ASSERT_TRUE(stream.on_columns(kColumns));
    if (with_rows) ASSERT_TRUE(stream.on_batch(batch_of({row(1)})));
    auto r = stream.finish();
    EXPECT_EQ(backend_->events.size(), 1u);
    if (!with_rows) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Unable to open file"), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("No such file or directory"), std::string::npos) << r.error().display();
  }
}

// A result path that holds a FIFO or a link to a device is refused before
// anything is written (a FIFO would hold the select for ever), and is left
// where it is; the event still goes out.
TEST_F(ResultDeliveryTest, AResultPathThatIsNotAFileIsRefusedAndKept) {
  ASSERT_EQ(::mkfifo(result_file("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", result_file("device"));
  for (const char* op : {"fifo", "device"}) {
    backend_->events.clear();
    auto r = deliver(app_, batches_of_sizes({2, 2}), kColumns, true, op, QueryResultDir::Cache);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().display(), "Unable to open file " + result_file(op).string() + ": " +
                                       result_file(op).string() + " is not a regular file")
        << op;
    EXPECT_EQ(backend_->events.size(), 1u) << op;
  }
  EXPECT_TRUE(fs::is_fifo(result_file("fifo")));
  EXPECT_TRUE(fs::is_symlink(result_file("device")));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(db::query_result_dir(app_, QueryResultDir::Cache))) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
}

// Without a file every row rides in the one event: past the bound the rest
// of the result is read and dropped (its statement runs to its end), and the
// select fails with an error that says the statement ran; no event is sent.
TEST_F(ResultDeliveryTest, AResultWithoutAFileIsRefusedBeyondItsBound) {
  const size_t cell = 100u << 20;  // the third cell passes the bound
  ResultStream stream(app_, false, "unkept", QueryResultDir::Cache);
  ASSERT_TRUE(stream.on_columns({kColumns[0]}));
  for (int b = 0; b < 4; ++b) {
    auto taken = stream.on_batch(batch_of({{std::string(cell, char('a' + b))}}, 1));
    ASSERT_TRUE(taken) << b << ": " << taken.error().display();
  }
  EXPECT_EQ(stream.total_rows(), 4u);
  auto finished = stream.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(),
            "The statement ran, but its rows are too large to show: their cells hold more than 256 MiB of text. "
            "Keep the result in a file to read it page by page.");
  EXPECT_TRUE(backend_->events.empty());
}

TEST_F(ResultDeliveryTest, Refusals) {
  struct Case {
    const char* name;
    std::string operation_id;
    std::string error_part;
  };
  // An id that is not plain names neither the event nor the file.
  const std::vector<Case> cases = {
      {"a separator", "a/b", "Invalid operation id: a/b"},
      {"letters of another script", "résumé", "Invalid operation id: résumé"},
      {"the empty id", "", "Invalid operation id: "},
      {"a space", "a b", "Invalid operation id: a b"},
  };
  for (const auto& c : cases) {
    backend_->events.clear();
    auto r = deliver(app_, std::vector{batch_of({row(1)})}, kColumns, true, c.operation_id,
                                      QueryResultDir::Cache);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().display().find(c.error_part), std::string::npos) << c.name << ": " << r.error().display();
    EXPECT_TRUE(backend_->events.empty()) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(db::query_result_dir(app_, QueryResultDir::Cache)));
  EXPECT_FALSE(fs::exists(home_.path() / "cache" / "io.veltrane" / "results" / "a"));

  // A results directory that is gone: the event is out, the file fails.
  fs::remove_all(db::query_result_dir(app_, QueryResultDir::Persistent));
  backend_->events.clear();
  auto r = deliver(app_, std::vector{batch_of({row(1)})}, kColumns, true, "op", QueryResultDir::Persistent);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Unable to open file"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("No such file or directory"), std::string::npos) << r.error().display();
  EXPECT_EQ(backend_->events.size(), 1u);
}

// Ids that become file and event names: ASCII letters, digits, "-" and "_".
// The event's payload is the value the JSON writer gives the result,
// whatever its cells hold.
TEST(QueryResultPayload, IsTheWrittenResultsValue) {
  QueryResult carried{"op_cells", 9, 0, 4, kColumns,
                      {{"plain", std::nullopt},
                       {"", "quote \" backslash \\ tab \t newline \n " + std::string(1, '\0') + " \x1f"},
                       {"żółć 🙂", "\xff\xfe not UTF-8"},
                       {"cut \xe2\x82", std::nullopt}}};
  // Column names and types are the engine's, whatever bytes they hold.
  const QueryResult odd_columns{"op_columns", 1, 0, 1,
                                {{"n\xc3", "Nullable(\xff)", std::nullopt, false}, {"ok", "String", 25, true}},
                                {{"1", "2"}}};
  const QueryResult cases[] = {carried, odd_columns, QueryResult{"op_empty", 3, 0, 0, {}, {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(query_result_payload(c), (json::to_value<QueryResult, nlohmann::ordered_json>(c))) << c.operation_id;
  }
}

// A page of rows written straight into the event's text reads as the payload
// of the same rows made text cell by cell.
TEST(QueryResultPayload, PageTextIsThePayloadsText) {
  const nlohmann::json rows = nlohmann::json::parse(R"([
    ["plain", null, "", "quote \" backslash \\ tab \t newline \n \u0000 \u001f \u007f"],
    ["żółć 🙂 漢", 0, -42, 18446744073709551615],
    [true, false, 1.5, -2.0e-7],
    [{"k": [1, "x"]}, [null], "\ud83d\ude42", "/"]
  ])");
  std::vector<std::vector<nlohmann::json>> cells;
  for (const auto& row : rows) cells.push_back(row.get<std::vector<nlohmann::json>>());
  const std::vector<std::vector<std::vector<nlohmann::json>>> cases = {cells, {}, {{}}, {{nullptr}}};
  for (const auto& page : cases) {
    QueryResult header{"op_page", page.size(), 0, page.size(), kColumns, {}};
    QueryResult expected = header;
    for (const auto& row : page) {
      std::vector<std::optional<std::string>> texts;
      for (const auto& cell : row) texts.push_back(json_value_to_string(cell));
      expected.rows.push_back(std::move(texts));
    }
    const std::string expected_text = shell::page_json_text(query_result_payload(expected));
    EXPECT_EQ(query_result_page_text(header, page), expected_text) << page.size();
    // From the rows' JSON text, as the worker's reply carries them: only
    // strings, nulls, integers and booleans are spelled straight from it.
    const std::string rows_json = nlohmann::json(page).dump();
    QueryResult uncounted = header;
    uncounted.total_rows = uncounted.rows_to = 0;
    auto from_text = query_result_page_text(uncounted, rows_json);
    ASSERT_TRUE(from_text) << from_text.error().display();
    EXPECT_EQ(*from_text, expected_text) << rows_json;
  }
  // Texts that are no list of lists fail; spacing, escapes and non-ASCII are the writer's business.
  QueryResult header{"op_text", 0, 0, 0, kColumns, {}};
  for (const std::string bad : {"", "[1]", "[[1]", "{}", "[[\"a\"]] x", "[[\"\\ud800\"]]", "[[tru]]"}) {
    EXPECT_FALSE(query_result_page_text(header, bad)) << bad;
  }
  QueryResult spaced = header;
  spaced.total_rows = spaced.rows_to = 2;
  spaced.rows = {{"\u00e9\"", "-7", std::nullopt}, {}};
  auto from_spaced = query_result_page_text(header, " [ [ \"\\u00e9\\\"\" , -7 ,null ] , [ ] ] ");
  ASSERT_TRUE(from_spaced) << from_spaced.error().display();
  EXPECT_EQ(*from_spaced, shell::page_json_text(query_result_payload(spaced)));
  // Odd bytes in the column names go through the payload's own writing.
  QueryResult odd{"op_odd", 1, 0, 1, {{"n\xc3", "Nullable(\xff)", std::nullopt, false}}, {}};
  QueryResult odd_expected = odd;
  odd_expected.rows = {{"\xff"}};
  EXPECT_EQ(query_result_page_text(odd, {{nlohmann::json("\xff")}}),
            shell::page_json_text(query_result_payload(odd_expected)));
}

// Cells are read eight bytes at a time: a byte that needs decoding counts
// wherever it sits in a word, and a string cut short or holding a raw
// control byte fails however long it is.
TEST(QueryResultPayload, PageTextReadsEveryBytePosition) {
  struct Special {
    std::string json;   // as the cell's JSON spells it
    std::string value;  // what it decodes to
  };
  const Special specials[] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u00e9", "\xc3\xa9"},
                              {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"~", "~"}, {" ", " "}};
  QueryResult header{"op_bytes", 0, 0, 0, kColumns, {}};
  for (size_t before = 0; before < 18; ++before) {
    for (const auto& s : specials) {
      const std::string head(before, 'a'), tail(before % 9, 'z');
      QueryResult expected{"op_bytes", 1, 0, 1, kColumns, {{head + s.value + tail, head}}};
      const std::string rows_json = "[[\"" + head + s.json + tail + "\",\"" + head + "\"]]";
      auto text = query_result_page_text(header, rows_json);
      ASSERT_TRUE(text) << rows_json << ": " << text.error().display();
      EXPECT_EQ(*text, shell::page_json_text(query_result_payload(expected))) << rows_json;
    }
    const std::string head(before, 'a');
    for (const std::string bad : {"[[\"" + head, "[[\"" + head + "\x01\"]]", "[[\"" + head + "\x1f" + head + "\"]]",
                                  "[[\"" + head + "\\\"]]", "[[\"" + head + "\xff\"]]"}) {
      EXPECT_FALSE(query_result_page_text(header, bad)) << bad;
    }
  }
}

TEST(PlainIds, OnlyLettersDigitsDashAndUnderscore) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Op-1_x", true},   {"0b9c2a8e-4f1d-4c3e-9a6b-7d5e3f2a1c00", true},
      {"", false},        {"a:b", false}, {"a/b", false}, {"日本語", false}, {"a b", false},
      {"a.b", false},     {"a\nb", false}, {"\xff", false}, {"a\\b", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_plain_id(id), valid) << id;
}

TEST(ResultPaths, FileNamesAndDirectoryArgument) {
  auto backend = std::make_shared<RecordingBackend>();
  shell::AppHandle app(backend);
  for (const std::string bad : {"", ".", "..", "a/b", "../x", "/abs", "a\\b", "a.parquet"}) {
    EXPECT_FALSE(db::query_result_file_path(app, bad, QueryResultDir::Cache)) << bad;
  }
  auto good = db::query_result_file_path(app, "Op-1_x", QueryResultDir::Cache);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->filename(), "Op-1_x");

  const std::vector<std::pair<std::string, std::optional<QueryResultDir>>> dirs = {
      {R"("Cache")", QueryResultDir::Cache},
      {R"("Persistent")", QueryResultDir::Persistent},
      {R"({"Persistent":null})", QueryResultDir::Persistent},
      {R"("cache")", std::nullopt},
      {R"("Other")", std::nullopt},
  };
  for (const auto& [text, expected] : dirs) {
    auto read = json::from_str<QueryResultDir>(text);
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace veltrane::database

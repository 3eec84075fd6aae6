// SQLite client against real database files in a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sqlite_test_support.hpp"
#include "support/collect_select.hpp"

namespace veltrane::database {
namespace {

using testing::all_rows;
using testing::batch_sizes;
using testing::must_exec;
using testing::must_select;
using Cell = std::optional<std::string>;

// Each test gets a fixture object of its own, and with it a new directory and database, so tables
// made in one test are not seen in another.
class SqliteClientTest : public ::testing::Test {
 protected:
  // Must stay declared before client: the client's initialiser uses its path, and members are
  // destroyed in reverse order, so the client goes before the directory does.
  testing::TempDir dir;
  SqliteClient client = testing::open_client(dir.path() / "test.db");
};

// Numbers are written with the fewest digits that read back as the same double, and without an
// exponent. For -2.5e-300 the digit 2 is at the 300th decimal place, hence 299 zeros before "25".
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the stored neighbour ending in 2 is
// shown.
TEST_F(SqliteClientTest, RealValuesUseShortestPositionalText) {
  must_exec(client, "CREATE TABLE r(v REAL)");
  struct Case {
    const char* literal;
    std::string text;
  };
  const Case cases[] = {
      {"2.5", "2.5"},
      {"3.0", "3"},
      {"1e-7", "0.0000001"},
      {"0.1", "0.1"},
      {"1e21", "1000000000000000000000"},
      {"-1.25", "-1.25"},
      {"123456789.125", "123456789.125"},
      {"9e999", "inf"},
      {"-9e999", "-inf"},
      // Doubles whose exact value has more digits than the shortest text
      // that reads back as them: the shortest digits, positional.
      {"1e23", "100000000000000000000000"},
      {"1e308", "1" + std::string(308, '0')},
      {"-2.5e-300", "-0." + std::string(299, '0') + "25"},
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      {"5e-324", "0." + std::string(323, '0') + "5"},
      {"0.30000000000000004", "0.30000000000000004"},
      // A whole number stored as REAL.
      {"CAST(42 AS REAL)", "42"},
      {"9007199254740993.0", "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // The literal is spliced into the statement so that SQLite itself parses it. Deleting first
    // keeps the table at one row, which the comparison below expects.
    must_exec(client, "DELETE FROM r; INSERT INTO r VALUES (" + std::string(c.literal) + ")");
    auto result = must_select(client, "SELECT v FROM r");
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell(c.text)}}));
  }
  // SQLite holds no NaN: it stores NULL in its place.
  must_exec(client, "DELETE FROM r; INSERT INTO r VALUES (9e999 - 9e999)");
  // 9e999 overflows to infinity, and infinity minus infinity is NaN.
  EXPECT_EQ(all_rows(must_select(client, "SELECT v FROM r")), (std::vector<DbRow>{{Cell()}}));
  // Negative zero keeps its sign (a column without affinity stores it as is).
  EXPECT_EQ(all_rows(must_select(client, "SELECT -0.0")), (std::vector<DbRow>{{Cell("-0")}}));
}

// The column has no declared type and so no affinity: SQLite keeps each value in the class it was
// written in, and the text has to follow the value, row by row. 9223372036854775807 is the largest
// 64-bit integer and would lose its last digits if it went through a double.
TEST_F(SqliteClientTest, ValuesFollowTheStorageClassOfEachRow) {
  must_exec(client,
            "CREATE TABLE m(v);"
            "INSERT INTO m VALUES (-42), (9223372036854775807), (1.5), ('text'), (''), (NULL), (X'0aFF'), ('žluť');");
  // Ordering by rowid gives the order of insertion, on which the row numbers 4 (empty text) and 5
  // (NULL) below rely.
  auto result = must_select(client, "SELECT v FROM m ORDER BY rowid");
  EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell("-42")},
                                                  {Cell("9223372036854775807")},
                                                  {Cell("1.5")},
                                                  {Cell("text")},
                                                  {Cell("")},
                                                  {Cell()},
                                                  {Cell("X'0aff'")},
                                                  {Cell("žluť")}}));
  // NULL and the empty text stay apart in the array itself.
  const auto& array = static_cast<const arrow::StringArray&>(*result.batches.at(0)->column(0));
  EXPECT_TRUE(array.is_valid(4));
  EXPECT_TRUE(array.is_null(5));
  EXPECT_EQ(array.null_count(), 1);
}

TEST_F(SqliteClientTest, BlobColumnsAndDeclaredTypes) {
  must_exec(client,
            "CREATE TABLE b(upper BLOB, lower blob, longer BLOBS, name VARCHAR(10));"
            "INSERT INTO b VALUES (X'00FF', X'00FF', X'', 'x');");
  auto result = must_select(client, "SELECT upper, lower, longer, name, count(*) AS n, 7 FROM b");
  // The last field is true only for the declared type BLOB itself; BLOBS does not count.
  // Expressions such as count(*) and 7 have no declared type, so theirs is empty rather than a
  // guess from the value.
  EXPECT_EQ(result.columns, (std::vector<ColumnInfo>{
                                {"upper", "BLOB", std::nullopt, true},
                                // This SQLite reports the keyword BLOB in upper case however it was written.
                                {"lower", "BLOB", std::nullopt, true},
                                {"longer", "BLOBS", std::nullopt, false},
                                {"name", "VARCHAR(10)", std::nullopt, false},
                                {"n", std::nullopt, std::nullopt, false},
                                {"7", std::nullopt, std::nullopt, false},
                            }));
  // The blob in the column declared BLOBS still reads as X'': the text form follows the stored
  // value, not the flag of the column.
  EXPECT_EQ(all_rows(result),
            (std::vector<DbRow>{{Cell("X'00ff'"), Cell("X'00ff'"), Cell("X''"), Cell("x"), Cell("1"), Cell("7")}}));
}

// The sizes lie on both sides of the limit: 1024 rows fill one batch with no empty one after it,
// 1025 start a second, and 2500 are 2 x 1024 + 452.
TEST_F(SqliteClientTest, BatchesOf1024RowsAndNoEmptyBatch) {
  struct Case {
    int rows;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {2048, {1024, 1024}},
                        {2500, {1024, 1024, 452}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Bound values are texts, and SQLite sorts any integer before any text, so without the casts x
    // < ?1 would stay true and the recursion would not end. The recursive part yields 1 in any
    // case; the outer WHERE removes it when 0 rows are asked for. Both uses of ?1 share one value.
    auto result = must_select(client,
                              "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < CAST(?1 AS INTEGER)) "
                              "SELECT x, 'row' || x AS label FROM s WHERE x <= CAST(?1 AS INTEGER)",
                              {Cell(std::to_string(c.rows))});
    EXPECT_EQ(batch_sizes(result), c.sizes);
    ASSERT_EQ(result.columns.size(), 2u);  // columns are known without rows
    EXPECT_EQ(result.columns[1].name, "label");
    auto rows = all_rows(result);
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows));
    if (c.rows > 0) {
      // The last row carries the number asked for, so together with the row count this shows that
      // nothing was lost or repeated at a batch boundary.
      EXPECT_EQ(rows.back(), (DbRow{Cell(std::to_string(c.rows)), Cell("row" + std::to_string(c.rows))}));
    }
    for (const auto& batch : result.batches) {
      EXPECT_EQ(batch->schema()->field(0).name, "x");
      // Nullable even though this query yields no NULL: in SQLite the values of a column can
      // differ in kind from row to row.
      EXPECT_TRUE(batch->schema()->field(0).nullable);
    }
  }
}

// Too few and too many values are both errors. Three and five values give the same message, "Got
// 3, needed 2", because counting stops at the first value too many.
TEST_F(SqliteClientTest, ParameterCountMustMatch) {
  struct Case {
    DbRow values;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{Cell("1"), Cell("2")}, std::nullopt},
      {{Cell("1"), Cell()}, std::nullopt},
      {{Cell("1"), Cell("2"), Cell("3")}, "Wrong number of parameters passed to query. Got 3, needed 2"},
      {{Cell("1"), Cell("2"), Cell("3"), Cell("4"), Cell("5")},
       "Wrong number of parameters passed to query. Got 3, needed 2"},
      {{Cell("1")}, "Wrong number of parameters passed to query. Got 1, needed 2"},
      {{}, "Wrong number of parameters passed to query. Got 0, needed 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.size());
    // An anonymous and a named parameter each take one place, filled in the order of the list.
    auto result = veltrane::testing::collect_select(client, "SELECT ?, :named", c.values);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Error::Kind::SqliteError);
      EXPECT_EQ(result.error().display(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().display();
      // The values come back as they were bound, and the missing one returns as NULL, not as an
      // empty text.
      EXPECT_EQ(all_rows(*result), (std::vector<DbRow>{c.values}));
    }
  }
  // Bound values are texts; no parameter and no value is fine.
  EXPECT_EQ(all_rows(must_select(client, "SELECT typeof(?)", {Cell("5")})), (std::vector<DbRow>{{Cell("text")}}));
  auto extra = veltrane::testing::collect_select(client, "SELECT 1", {Cell("x")});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().display(), "Wrong number of parameters passed to query. Got 1, needed 0");
}

TEST_F(SqliteClientTest, OnlyTheFirstStatementRuns) {
  must_exec(client, "CREATE TABLE t(x)");
  // The first INSERT does run, though it yields neither columns nor batches; the count of rows
  // below proves that the second did not.
  auto inserted = must_select(client, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  EXPECT_TRUE(inserted.batches.empty());
  EXPECT_TRUE(inserted.columns.empty());
  EXPECT_EQ(all_rows(must_select(client, "SELECT x FROM t")), (std::vector<DbRow>{{Cell("1")}}));
  EXPECT_EQ(all_rows(must_select(client, "SELECT 'first'; SELECT 'second'")), (std::vector<DbRow>{{Cell("first")}}));
  // A text without any statement runs nothing.
  for (const char* empty : {"", "  ", "-- only a comment"}) {
    // Such a text prepares to no statement, and that is a success with an empty result, not an
    // error.
    auto nothing = must_select(client, empty);
    EXPECT_TRUE(nothing.batches.empty());
    EXPECT_TRUE(nothing.columns.empty());
  }
}

// Errors raised by SQLite have the kind SqliteError and its message unchanged. The byte FF cannot
// occur in UTF-8, but SQLite hands it over as text, so that failure arises when the value is read
// and is a GenericError. The abs case takes the smallest 64-bit integer, whose positive
// counterpart does not fit.
TEST_F(SqliteClientTest, FailuresCarrySqliteMessagesAndLeaveTheConnectionUsable) {
  struct Case {
    const char* sql;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"SELEC 1", Error::Kind::SqliteError, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", Error::Kind::SqliteError, "no such table: missing"},
      {"SELECT CAST(X'FF' AS TEXT)", Error::Kind::GenericError, "Could not read Text column: Not a valid UTF-8 string."},
      {"SELECT abs(-9223372036854775807 - 1)", Error::Kind::SqliteError, "integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = veltrane::testing::collect_select(client, c.sql, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
    // Run on the same client after each failure, to show that the failed statement left nothing
    // behind that blocks the next.
    EXPECT_EQ(all_rows(must_select(client, "SELECT 1")), (std::vector<DbRow>{{Cell("1")}}));
  }
  // A failure after some rows keeps nothing of them.
  auto late = veltrane::testing::collect_select(client, 
      "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 1500) "
      "SELECT CASE WHEN x = 1500 THEN abs(-9223372036854775807 - 1) ELSE x END FROM s", {});
  // Row 1500 lies past the first 1024, so a full batch was already complete when the error came;
  // the caller still gets the error alone.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "integer overflow");
}

// The query would count to ten thousand million, so in practice it ends only through the
// interrupt. It runs on a second thread because the call blocks until the statement is over.
TEST_F(SqliteClientTest, InterruptStopsALongRecursiveQuery) {
  // Taken before the worker starts, so that this thread does not touch the client itself while the
  // worker uses it.
  auto handle = client.interrupt_handle();
  std::atomic<bool> finished{false};
  std::optional<Result<SelectBatches>> outcome;
  std::thread worker([&] {
    outcome.emplace(veltrane::testing::collect_select(client, 
        "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 10000000000) "
        "SELECT count(*) FROM s",
        {}));
    // Set only after the result is stored, so the loop below cannot end before there is an outcome
    // to look at.
    finished = true;
  });
  // An interrupt before the statement starts has no effect, so keep firing.
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handle.interrupt();
  }
  // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), Error::Kind::SqliteError);
  EXPECT_EQ(outcome->error().display(), "interrupted");
  // The last interrupt may arrive after the query has already ended; it must not carry over to the
  // next statement.
  EXPECT_EQ(all_rows(must_select(client, "SELECT 2")), (std::vector<DbRow>{{Cell("2")}}));
}

TEST(SqliteClientLifecycle, InterruptHandleOutlivesTheClient) {
  testing::TempDir dir;
  // Declared outside the block so that it is still there when both client objects, the moved-from
  // one and its successor, have been destroyed.
  std::optional<SqliteInterruptHandle> handle;
  {
    auto client = testing::open_client(dir.path() / "a.db");
    handle = client.interrupt_handle();
    SqliteClient moved = std::move(client);  // the handle follows the connection
    // The connection is open but idle here, so this checks only that the handle still works after
    // the move.
    handle->interrupt();
  }
  handle->interrupt();  // connection closed: nothing happens
}

TEST(SqliteClientLifecycle, ConnectCreatesMissingFilesAndReportsFailures) {
  testing::TempDir dir;
  const auto file = dir.path() / "new.db";
  ASSERT_FALSE(std::filesystem::exists(file));
  {
    auto client = testing::open_client(file);
    // A new database has an empty schema table, so the query succeeds without a row and therefore
    // without a batch.
    EXPECT_TRUE(must_select(client, "SELECT name FROM sqlite_master").batches.empty());
  }
  EXPECT_TRUE(std::filesystem::exists(file));

  // A file in a missing folder and a folder given as the file both fail with SQLite's own text.
  for (const auto& unopenable : {dir.path() / "no" / "such" / "x.db", dir.path()}) {
    auto failed = SqliteClient::connect(unopenable.string(), std::nullopt);
    ASSERT_FALSE(failed) << unopenable;
    EXPECT_EQ(failed.error().kind(), Error::Kind::SqliteError);
    EXPECT_EQ(failed.error().display(), "unable to open database file");
  }

  // Read as a C string this path would end at the NUL and name the file "a".
  const std::string with_nul = (dir.path() / "a").string() + std::string(1, '\0') + "b.db";
  auto nul = SqliteClient::connect(with_nul, std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), Error::Kind::SqliteError);
  // Shows that the path was refused as a whole and not cut short, which would have created "a".
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

TEST(SqliteClientLifecycle, UriPathsAndForeignKeysOn) {
  testing::TempDir dir;
  // With mode=rwc SQLite opens the file for reading and writing and creates it if missing. The
  // check below finds uri.db under its plain name, so the prefix and the query were read as parts
  // of a URI.
  auto client = testing::open_client("file:" + (dir.path() / "uri.db").string() + "?mode=rwc");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "uri.db"));
  // Built with foreign keys on by default.
  EXPECT_EQ(all_rows(must_select(client, "PRAGMA foreign_keys")), (std::vector<DbRow>{{Cell("1")}}));
  // JSON array positions count from 0, so [1] picks the 2; the call also shows that the JSON
  // functions are available.
  EXPECT_EQ(all_rows(must_select(client, "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')")),
            (std::vector<DbRow>{{Cell("2")}}));
}

TEST(SqliteClientLifecycle, ExecuteBatchRunsEveryStatement) {
  testing::TempDir dir;
  auto client = testing::open_client(dir.path() / "b.db");
  // Unlike a select call, which stops after the first statement, execute_batch goes through the
  // whole text; both rows must be there.
  must_exec(client, "CREATE TABLE t(x); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  EXPECT_EQ(all_rows(must_select(client, "SELECT count(*) FROM t")), (std::vector<DbRow>{{Cell("2")}}));
  // The first statement is valid, so the error comes from a later one and has to reach the caller
  // all the same. Whether row 3 stays in the table is not checked here.
  auto failed = client.execute_batch("INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (4)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "no such table: nowhere");
}

}  // namespace
}  // namespace veltrane::database

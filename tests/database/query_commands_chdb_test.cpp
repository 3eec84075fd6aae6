// The facade and the query commands on a real chDB client (kestrun and the
// engine): ClickHouse's NULL text, JSON values as text, statements without
// output, scripts and cancellation. (The engine's output reaches the client
// as valid UTF-8; invalid replies are covered by chdb_replies_test.)
#include <gtest/gtest.h>

#include "batch_cells.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using testing::outcome_text;
using testing::run;
using testing::start;
using Cell = std::optional<std::string>;

class ChdbQueryCommands : public ::testing::Test {
 protected:
  ChdbQueryCommands() {
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    state = testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
    auto chdb = run(database::ChdbClient::connect((dir.path() / "chdb").string(), std::nullopt,
                                                  runtime::CancellationToken(),
                                                  database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    if (!chdb) throw std::runtime_error(chdb.error().display());
    client = database::DbClient(
        database::DbClient::Chdb::of(std::move(*chdb)));
    testing::add_connection(state, "ch", *client);
  }
  Result<database::SelectBatches> batches(const std::string& sql) {
    return run(client->select_as_record_batches(sql, {}, false, runtime::CancellationToken()));
  }

  veltrane::testing::TempDir dir;
  db::DbState state;
  std::optional<database::DbClient> client;
};

TEST_F(ChdbQueryCommands, CompactStringsRows) {
  // ClickHouse's NULL text, a NULL and an empty text.
  auto r = batches("SELECT arrayJoin([CAST('\u1D3A\u1D41\u1D38\u1D38' AS Nullable(String)), NULL, '']) AS t");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, (std::vector<database::ColumnInfo>{{"t", "Nullable(String)", std::nullopt, false}}));
  EXPECT_EQ(veltrane::testing::batch_cells(*r), (std::vector<database::DbRow>{{std::nullopt}, {std::nullopt}, {Cell("")}}));
}

TEST_F(ChdbQueryCommands, ScriptsAndObjectRows) {
  ASSERT_EQ(outcome_text(run(db::execute_batch(state, "ch",
                                               "CREATE TABLE t (n UInt8, f Float64, a Array(UInt8), s Nullable(String)) "
                                               "ENGINE = Memory; INSERT INTO t VALUES (42, 1.5, [1,2], NULL), (0, 0, [], '');",
                                               "op", std::nullopt))),
            "ok");
  auto r = run(db::select_internal(state, "ch", "SELECT n, f, a, s FROM t ORDER BY n DESC", {}, "op", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->columns.size(), 4u);
  EXPECT_EQ(r->columns[3], (database::ColumnInfo{"s", "Nullable(String)", std::nullopt, false}));
  EXPECT_EQ(r->rows, (std::vector<TextRowMap>{
                         {{"n", Cell("42")}, {"f", Cell("1.5")}, {"a", Cell("[1,2]")}, {"s", std::nullopt}},
                         {{"n", Cell("0")}, {"f", Cell("0")}, {"a", Cell("[]")}, {"s", Cell("")}}}));

  // A statement without output: no columns, no rows.
  auto ddl = run(db::select_internal(state, "ch", "CREATE TABLE u (x Int32) ENGINE = Memory", {}, "op", std::nullopt));
  ASSERT_TRUE(ddl) << ddl.error().display();
  EXPECT_EQ(*ddl, db::QueryResultInternal{});
  auto ddl_batches = batches("DROP TABLE u");
  ASSERT_TRUE(ddl_batches) << ddl_batches.error().display();
  EXPECT_TRUE(ddl_batches->batches.empty());
  EXPECT_TRUE(ddl_batches->columns.empty());
}

TEST_F(ChdbQueryCommands, CancelEndsTheQuery) {
  auto running = start(
      db::select_internal(state, "ch", "SELECT sum(cityHash64(number)) FROM numbers(100000000000)", {},
                          "long", std::nullopt));
  testing::wait_registered(state, "long");
  EXPECT_EQ(outcome_text(run(db::cancel_db_operation(state, "long"))), "ok");
  EXPECT_EQ(running.get(), "operation_cancelled_by_user");
}

}  // namespace
}  // namespace veltrane

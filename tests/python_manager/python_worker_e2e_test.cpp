// The real worker program end to end: DuckDB over its C API, a result file
// read back by DuckDB itself, cancellation, and a Jupyter kernel started by
// the worker and answering its heartbeat.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <signal.h>

#include <thread>

#include "fake_worker.hpp"
#include "python_manager/python_manager.hpp"
#include "support/build_paths.hpp"
#include "support/child_processes.hpp"

using namespace veltrane;
using namespace veltrane::python_manager;
using veltrane::python_manager::testing::TempDir;
using veltrane::runtime::block_on;

namespace {

// Drives the bundled worker program through PythonManager and checks what comes back. Each test
// submits requests to a manager started on that program, and reply_of waits on the receiver until
// a reply or an error arrives. The DuckDB tests connect "c" before they query it. Where a test has
// to act while a query runs, it keeps the SubmittedRequest, cancels by its id or kills the
// process, and reads the receiver afterwards. Results are also checked outside the worker: a
// Parquet file by DuckDB in this process, a kernel over a ZeroMQ socket, a restart by process ids.
PythonManager::Options real_worker() {
  PythonManager::Options o;
  o.program = [] { return Result<std::string>(std::string(VELTRANE_BUNDLE_DIR) + "/resources/veltrane_python_bin/main"); };
  return o;
}

// Folds three failures into one Result: the submit failed, the receiver closed without a message
// ("<closed>"), or the worker answered with an error. Each check guards the dereference after it,
// so their order is fixed. It blocks until something arrives, so a test that must act in between
// cannot use it.
Result<PythonWorkerResponseData> reply_of(Result<SubmittedRequest> submitted) {
  if (!submitted) return submitted.error();
  auto reply = block_on(submitted->receiver.recv());
  if (!reply) return Error::generic("<closed>");
  if (!*reply) return reply->error();
  return reply_data(std::move(reply->value()));
}

std::vector<std::optional<std::string>> no_binds() { return {}; }

}  // namespace

TEST(PythonWorkerEndToEnd, DuckDbQueriesFilesAndCasts) {
  TempDir dir;
  PythonManager m(real_worker());
  const std::string conn = "c";
  auto connected = reply_of(block_on(m.duckdb_connect(std::nullopt, conn, std::nullopt, true, std::nullopt)));
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(kind_name(*connected), "ConnectSuccess");

  // Binds travel as text or null and the SQL casts give them their types: "2" becomes the integer
  // 2 and 2 * 21 is 42, while the nullopt stays a null VARCHAR.
  std::vector<std::optional<std::string>> binds{std::string("2"), std::nullopt};
  auto rows = reply_of(block_on(m.duckdb_query_return(
      std::nullopt, conn, std::nullopt, std::string("SELECT ?::INT * 21 AS a, ?::VARCHAR AS b, 'é' AS c"), binds)));
  ASSERT_TRUE(rows) << rows.error().display();
  auto data = std::get<response::QueryReturn>(rows->value).data;
  // The rows arrive as the reply's text, read as values on demand.
  EXPECT_EQ(data.rows_text, R"([[42,null,"é"]])");
  // Has to run before data.rows is compared below, since it fills the rows from rows_text.
  ASSERT_TRUE(rows_from_text(data));
  EXPECT_EQ(data.columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(data.column_types, (std::vector<std::string>{"INTEGER", "VARCHAR", "VARCHAR"}));
  EXPECT_EQ(nlohmann::json(data.rows), nlohmann::json::parse(R"([[42,null,"é"]])"));

  // 100,000 rows into a Parquet file, read back by DuckDB in this process.
  const std::string file = (dir.path() / "result.parquet").string();
  auto written = reply_of(block_on(m.duckdb_query_to_file(
      std::nullopt, conn, std::nullopt,
      std::string("SELECT range AS id, 'row ' || range AS label FROM range(100000) ORDER BY id"), no_binds(), file)));
  ASSERT_TRUE(written) << written.error().display();
  const auto& meta = std::get<response::QueryToFile>(written->value).data;
  // The metadata is optional in this reply, so it is asserted before the dereferences that follow.
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->columns, (std::vector<std::string>{"id", "label"}));
  EXPECT_EQ(meta->column_types, (std::vector<std::string>{"BIGINT", "VARCHAR"}));
  {
    duckdb_database db;
    duckdb_connection c;
    ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db, &c), DuckDBSuccess);
    duckdb_result r;
    // The file names its columns by position, "0" and "1", while the reply carries id and label;
    // without the quotes SQL would read them as numbers. first("1") shows that the file kept the
    // ORDER BY.
    const std::string sql = "SELECT count(*), sum(\"0\"), max(\"1\"), first(\"1\") FROM read_parquet('" + file + "')";
    ASSERT_EQ(duckdb_query(c, sql.c_str(), &r), DuckDBSuccess) << duckdb_result_error(&r);
    EXPECT_EQ(duckdb_value_int64(&r, 0, 0), 100000);
    // The ids run from 0 to 99999, so their sum is 99999 * 100000 / 2 = 4999950000, which is past
    // 32 bits.
    EXPECT_EQ(duckdb_value_int64(&r, 1, 0), 4999950000LL);
    // DuckDB allocates this string for the caller, who has to release it with duckdb_free.
    char* max_label = duckdb_value_varchar(&r, 2, 0);
    EXPECT_STREQ(max_label, "row 99999");
    duckdb_free(max_label);
    char* first_label = duckdb_value_varchar(&r, 3, 0);
    EXPECT_STREQ(first_label, "row 0");
    duckdb_free(first_label);
    duckdb_destroy_result(&r);
    duckdb_disconnect(&c);
    duckdb_close(&db);
  }

  // A BIGINT column keeps its plain name, a DATE column is wrapped in a cast to text. The mapped
  // names come with their SQL quotes and go into the expression as they are.
  auto casts = reply_of(block_on(m.duckdb_get_query_cache_type_casts({{"\"0\"", "BIGINT"}, {"\"1\"", "DATE"}})));
  ASSERT_TRUE(casts) << casts.error().display();
  EXPECT_EQ(std::get<response::GetQueryCacheTypeCasts>(casts->value).formatted_columns,
            (std::vector<std::string>{"\"0\"", "CAST(\"1\" AS VARCHAR)"}));

  // "c" is open, but not for the client "other": the connection id alone does not find it.
  auto missing = reply_of(
      block_on(m.duckdb_query_return(std::nullopt, conn, std::string("other"), std::string("SELECT 1"), no_binds())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "client not found");
  // The engine's error comes back as this request's reply, and the worker goes on: the disconnect
  // below is still answered.
  auto bad_sql =
      reply_of(block_on(m.duckdb_query_return(std::nullopt, conn, std::nullopt, std::string("SELEC 1"), no_binds())));
  ASSERT_FALSE(bad_sql);
  EXPECT_NE(bad_sql.error().display().find("Parser Error"), std::string::npos);

  auto gone = reply_of(block_on(m.duckdb_disconnect(std::nullopt, conn, std::nullopt)));
  ASSERT_TRUE(gone);
  EXPECT_EQ(kind_name(*gone), "DisconnectSuccess");
}

TEST(PythonWorkerEndToEnd, CancelledQueryStopsInTheEngine) {
  PythonManager m(real_worker());
  const std::string conn = "c";
  ASSERT_TRUE(reply_of(block_on(m.duckdb_connect(std::nullopt, conn, std::nullopt, true, std::nullopt))));
  // Not passed to reply_of, which would block until the count over 100 billion rows ended. The id
  // is needed for the cancel and the receiver for the outcome.
  auto slow = block_on(m.duckdb_query_return(std::nullopt, conn, std::nullopt,
                                             std::string("SELECT count(*) FROM range(100000000000)"), no_binds()));
  ASSERT_TRUE(slow);
  // Leaves time for the statement to start, so that the cancel meets a running query.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto cancel = reply_of(block_on(m.cancel_task(std::nullopt, slow->id)));
  ASSERT_TRUE(cancel) << cancel.error().display();
  EXPECT_EQ(kind_name(*cancel), "CancelTaskResponse");
  // The cancel has its own reply; the cancelled query still gets one too. The receiver must yield
  // a message, and that message must be an error.
  auto stopped = block_on(slow->receiver.recv());
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_NE(stopped->error().display().find("Interrupt"), std::string::npos) << stopped->error().display();
  // Only the statement was interrupted: the same connection answers the next query.
  auto after =
      reply_of(block_on(m.duckdb_query_return(std::nullopt, conn, std::nullopt, std::string("SELECT 1"), no_binds())));
  ASSERT_TRUE(after) << after.error().display();
}

// The worker killed by a signal while a query runs: that query is told the
// worker stopped and how; a request sent straight after the kill, while the
// dying worker's threads still hold its pipes, goes to a new worker.
TEST(PythonWorkerEndToEnd, ARequestAfterTheWorkersDeathGoesToANewWorker) {
  struct Case {
    int signal;
    const char* ended;
  };
  const Case cases[] = {{SIGKILL, "signal: 9 (SIGKILL)"}, {SIGTERM, "signal: 15 (SIGTERM)"}};
  // Both cases share one manager, so the second round kills the worker that replaced the first.
  PythonManager m(real_worker());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended);
    const std::string conn = "c";
    // Connected anew in each round, because a replacement worker starts without the connections of
    // the one before.
    ASSERT_TRUE(reply_of(block_on(m.duckdb_connect(std::nullopt, conn, std::nullopt, true, std::nullopt))));
    const auto workers = veltrane::testing::child_pids("veltrane_python_bin/main");
    ASSERT_EQ(workers.size(), 1u);
    auto running = block_on(m.duckdb_query_return(std::nullopt, conn, std::nullopt,
                                                  std::string("SELECT count(*) FROM range(100000000000)"), no_binds()));
    ASSERT_TRUE(running);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_EQ(::kill(workers[0], c.signal), 0);
    auto after =
        reply_of(block_on(m.duckdb_connect(std::nullopt, std::string("after"), std::nullopt, true, std::nullopt)));
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(kind_name(*after), "ConnectSuccess");

    // Read only after the new worker has answered: the old query's error must still be waiting on
    // its own receiver.
    auto stopped = block_on(running->receiver.recv());
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(*stopped);
    EXPECT_EQ(stopped->error().display(),
              std::string("An unexected error occurred: the Python worker stopped (") + c.ended + ")");
    const auto now = veltrane::testing::child_pids("veltrane_python_bin/main");
    // One pid means that the dead worker has left the list and that a single replacement was
    // started.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], workers[0]);
  }
}

TEST(PythonWorkerEndToEnd, StartedKernelAnswersItsHeartbeat) {
  PythonManager m(real_worker());
  auto started = reply_of(block_on(m.start_kernel_request(std::string("/usr/bin/python3"))));
  ASSERT_TRUE(started) << started.error().display();
  const auto config = std::get<response::StartKernel>(started->value).config;
  EXPECT_EQ(config.transport, "tcp");
  EXPECT_EQ(config.ip, "127.0.0.1");
  EXPECT_FALSE(config.key.empty());

  void* ctx = zmq_ctx_new();
  void* hb = zmq_socket(ctx, ZMQ_REQ);
  // The 10 second limit turns a silent kernel into a failure instead of a hang. Linger 0 drops an
  // undelivered ping, which would otherwise hold up zmq_ctx_term.
  int timeout_ms = 10000, linger = 0;
  zmq_setsockopt(hb, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  zmq_setsockopt(hb, ZMQ_LINGER, &linger, sizeof linger);
  const std::string endpoint = "tcp://" + config.ip + ":" + std::to_string(config.hb_port);
  // zmq_connect returns before the peer is reached, so only the echoed ping proves that the kernel
  // is listening.
  ASSERT_EQ(zmq_connect(hb, endpoint.c_str()), 0);
  ASSERT_EQ(zmq_send(hb, "ping", 4, 0), 4);
  char buf[16] = {};
  EXPECT_EQ(zmq_recv(hb, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The socket goes first: zmq_ctx_term waits for as long as the context has an open one.
  zmq_close(hb);
  zmq_ctx_term(ctx);

  auto missing = reply_of(block_on(m.start_kernel_request(std::string("/nonexistent/python3"))));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("Could not start Python kernel"), std::string::npos);
}

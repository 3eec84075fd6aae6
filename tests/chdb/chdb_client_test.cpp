// ChdbClient against the real kestrun and engine: connect with set-up and
// named collections, queries in the application's formats, cancellation, a
// killed worker, and the ways a start fails (fake worker programs stand in
// only where the real one cannot be made to misbehave).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "database/chdb_client.hpp"
#include "support/build_paths.hpp"
#include "support/child_processes.hpp"

namespace veltrane::database {
namespace {

namespace fs = std::filesystem;
using runtime::CancellationToken;

// block_on needs a default-constructible value; a Result is not one.
template <class T>
veltrane::Result<T> wait(veltrane::runtime::awaitable<veltrane::Result<T>> work) {
  auto wrapped = [](veltrane::runtime::awaitable<veltrane::Result<T>> w)
      -> veltrane::runtime::awaitable<std::optional<veltrane::Result<T>>> { co_return co_await std::move(w); };
  return *veltrane::runtime::block_on(wrapped(std::move(work)));
}

ChdbStartOptions bundle_worker() { return ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}; }

std::string text(const Result<std::optional<chdb_lib::Bytes>>& r) {
  if (!r) return "error: " + r.error().display();
  if (!*r) return "none";
  return std::string((*r)->begin(), (*r)->end());
}

class ChdbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("chdb_client_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The engine resolves unknown table names against its working directory.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir_);
  }

  Result<ChdbClient> connect(const std::string& path, std::optional<std::string> doc = std::nullopt) {
    return wait(ChdbClient::connect(path, std::move(doc), CancellationToken(), bundle_worker()));
  }
  Result<std::optional<chdb_lib::Bytes>> query(ChdbClient& c, const std::string& sql, const std::string& format) {
    return wait(c.run_query(sql, format, true, CancellationToken()));
  }

  std::string write_script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ChdbClientTest, ConnectsQueriesAndReplacesNamedCollections) {
  const std::string secret_doc =
      "<clickhouse><named_collections><src_a><url>http://a.example/</url><password>s3cr&amp;t</password></src_a>"
      "</named_collections></clickhouse>";
  const std::string db = (dir_ / "nested" / "db").string();
  auto client = connect(db, secret_doc);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_TRUE(fs::is_directory(db));
  EXPECT_TRUE(client->check_connection());

  // The document reached the engine over the pipe, not the environment.
  {
    std::ifstream env("/proc/" + std::to_string(*client->worker_pid()) + "/environ", std::ios::binary);
    std::stringstream s;
    s << env.rdbuf();
    EXPECT_EQ(s.str().find("s3cr"), std::string::npos);
    EXPECT_NE(s.str().find(std::string("named_collections=") + ChdbClient::kDefaultNamedCollections), std::string::npos);
  }

  EXPECT_EQ(text(query(*client, "SELECT currentDatabase()", "TSV")), "default\n");
  EXPECT_EQ(text(query(*client, "CREATE TABLE cc_items (id UInt32, name String) ENGINE = MergeTree ORDER BY id; "
                                "INSERT INTO cc_items VALUES (1, 'one'), (2, 'two')", "Native")),
            "none");
  auto compact = query(*client, "SELECT id, name FROM cc_items ORDER BY id", "JSONCompactStrings");
  ASSERT_TRUE(compact && *compact);
  const auto parsed = nlohmann::json::parse((*compact)->begin(), (*compact)->end());
  EXPECT_EQ(parsed["data"], nlohmann::json::parse(R"([["1","one"],["2","two"]])"));
  auto columns = column_infos_from_clickhouse_meta(parsed["meta"]);
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, (std::vector<ColumnInfo>{{"id", "UInt32", std::nullopt, false},
                                               {"name", "String", std::nullopt, false}}));
  EXPECT_EQ(text(query(*client, "SELECT id FROM cc_items WHERE id > 5", "TSV")), "");
  EXPECT_EQ(text(query(*client, "SELECT id, name FROM cc_items ORDER BY id", "TSV")), "1\tone\n2\ttwo\n");
  // A reply line of megabytes, read whole, and a small one after it.
  EXPECT_EQ(text(query(*client, "SELECT repeat('x', 400000)", "TSV")), std::string(400000, 'x') + "\n");
  EXPECT_EQ(text(query(*client, "SELECT 2", "TSV")), "2\n");

  auto bad = query(*client, "SELECT nope FROM cc_items", "TSV");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::ChdbLibError));
  EXPECT_NE(bad.error().display().find("nope"), std::string::npos) << bad.error().display();

  const std::string list = "SELECT name FROM system.named_collections ORDER BY name";
  EXPECT_EQ(text(query(*client, list, "TSV")), "src_a\n");
  auto set = wait(client->set_named_collections(
      "<clickhouse><named_collections><src_b><url>http://b.example/</url></src_b></named_collections></clickhouse>"));
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(text(query(*client, list, "TSV")), "src_b\n");
  // The set-up's session state survives the replacement.
  EXPECT_EQ(text(query(*client, "SELECT currentDatabase()", "TSV")), "default\n");

  // As the command does it, through the shared handle.
  auto handle = std::make_shared<runtime::AsyncMutex<ChdbClient>>(std::move(*client));
  auto cleared = wait(set_named_collections(handle, ChdbClient::kDefaultNamedCollections));
  ASSERT_TRUE(cleared) << cleared.error().display();
  auto guard = handle->blocking_lock();
  EXPECT_EQ(text(query(*guard, list, "TSV")), "");
}

TEST_F(ChdbClientTest, CancelReturnsAtOnceAndTheNextQueryGetsItsOwnResult) {
  auto client = connect((dir_ / "db").string());
  ASSERT_TRUE(client) << client.error().display();
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  auto slow = wait(client->run_query("SELECT sleepEachRow(0.5) FROM numbers(4)", "TSV", true, token));
  const auto waited = std::chrono::steady_clock::now() - before;
  canceller.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(Error::Kind::OperationCancelledByUser));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_EQ(text(query(*client, "SELECT 42", "TSV")), "42\n");

  // A token that fired before the query started keeps it from running.
  CancellationToken fired;
  fired.cancel();
  auto never = wait(client->run_query("SELECT 1", "TSV", true, fired));
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(Error::Kind::OperationCancelledByUser));
}

// After a cancelled plain query the worker reads nothing until that query's
// long reply is out; a request line longer than the pipe meanwhile must not
// keep the reader from taking that reply.
TEST_F(ChdbClientTest, ALongRequestAfterACancelledQueryIsAnswered) {
  auto client = connect((dir_ / "db").string());
  ASSERT_TRUE(client) << client.error().display();
  const pid_t pid = *client->worker_pid();
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  auto cancelled = wait(client->run_query(
      "SELECT sleepEachRow(0.3), repeat('x', 600000) FROM numbers(3) SETTINGS max_block_size = 1", "TSV", true,
      token));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Error::Kind::OperationCancelledByUser));

  const std::string literal(200000, 'y');  // within the engine's query size, past the pipe's
  auto answered = std::async(std::launch::async, [&] {
    return text(query(*client, "SELECT length('" + literal + "')", "TSV"));
  });
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);  // ends the stalled write, so the test can end
    answered.wait();
    FAIL() << "the long request was never answered";
  }
  EXPECT_EQ(answered.get(), "200000\n");
}

// The query that waited when the worker died gets no reply; every later
// request finds the connection lost.
TEST_F(ChdbClientTest, AKilledWorkerGivesConnectionLost) {
  auto client = connect((dir_ / "db").string());
  ASSERT_TRUE(client) << client.error().display();
  const pid_t pid = *client->worker_pid();
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
  });
  auto waiting = query(*client, "SELECT sleepEachRow(0.5) FROM numbers(4)", "TSV");
  killer.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().display(), "Did not receive response from chdb");
  // Reaped as it died, while its client is still held: no zombie stays.
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 250 && fs::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(proc)) << "the killed worker is still there";

  for (int i = 0; i < 100 && client->check_connection(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(client->check_connection());
  auto lost = query(*client, "SELECT 1", "TSV");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "connection lost");
  auto lost_set = wait(client->set_named_collections(ChdbClient::kDefaultNamedCollections));
  ASSERT_FALSE(lost_set);
  EXPECT_EQ(lost_set.error().display(), "connection lost");

  client->close();
  EXPECT_FALSE(client->check_connection());
}

// The scratch directories an in-memory engine makes in the temporary
// directory, here the test's own.
std::vector<fs::path> scratch_directories(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("clickhouse-embedded-")) found.push_back(e.path());
  return found;
}

bool gone_within(std::chrono::seconds limit, const std::function<bool()>& gone) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return gone();
}

// Closing an in-memory client ends its worker's input instead of killing it:
// an idle worker closes its engine, which removes its scratch directory; one
// still busy with a query is killed after a grace period.
TEST_F(ChdbClientTest, ClosingAnInMemoryClientLetsAnIdleWorkerCleanUpAndKillsABusyOne) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> old_tmp = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto idle = wait(ChdbClient::start(std::nullopt, true, std::nullopt, bundle_worker()));
  auto busy = wait(ChdbClient::start(std::nullopt, true, std::nullopt, bundle_worker()));
  if (old_tmp) ::setenv("TMPDIR", old_tmp->c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(idle) << idle.error().display();
  ASSERT_TRUE(busy) << busy.error().display();
  EXPECT_EQ(text(query(*idle, "CREATE TABLE kept (x Int32) ENGINE = MergeTree ORDER BY x; "
                              "INSERT INTO kept VALUES (1)", "Native")),
            "none");
  ASSERT_EQ(scratch_directories(tmp).size(), 2u);
  idle->close();
  EXPECT_TRUE(gone_within(std::chrono::seconds(10), [&] { return scratch_directories(tmp).size() == 1; }));

  const pid_t pid = *busy->worker_pid();
  ASSERT_TRUE(busy->run_command(chdb_lib::request::QueryReturn{
      "SELECT sum(cityHash64(number)) FROM numbers(100000000000)", "TSV", true}));
  busy->close();
  EXPECT_TRUE(gone_within(std::chrono::seconds(10), [pid] { return ::kill(pid, 0) != 0; }));
}

TEST_F(ChdbClientTest, StartFailures) {
  const std::string file = (dir_ / "a_file").string();
  std::ofstream(file) << "x";
  const std::string exits = write_script("exits_at_once", "exit 0");
  const std::string silent = write_script("never_answers", "read line");

  auto not_a_dir = connect(file + "/db");
  ASSERT_FALSE(not_a_dir);
  EXPECT_TRUE(not_a_dir.error().is(Error::Kind::IoError)) << not_a_dir.error().debug();
  auto on_file = connect(file);
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().is(Error::Kind::IoError)) << on_file.error().debug();

  const struct {
    std::optional<std::string> path;
    bool in_memory;
    ChdbStartOptions options;
    const char* error;  // the whole text, or its start when it ends in '*'
  } cases[] = {
      {std::nullopt, false, bundle_worker(),
       "chdb: Must define path or in_memory but not both. Got path: None, in_memory: false"},
      {"/x", true, bundle_worker(), "chdb: Must define path or in_memory but not both. Got path: Some(\"/x\"), in_memory: true"},
      {"/x", false, ChdbStartOptions{(dir_ / "missing_program").string()}, "Could not connect to chdb: *"},
      {"/x", false, ChdbStartOptions{exits}, "Connection failed"},
      {"/x", false, ChdbStartOptions{silent, std::chrono::milliseconds(300)}, "Connection timed out"},
      // The real worker, whose engine cannot open a file as its directory.
      {file, false, bundle_worker(), "Could not connect to chdb"},
  };
  for (const auto& c : cases) {
    auto started = wait(ChdbClient::start(c.path, c.in_memory, std::nullopt, c.options));
    ASSERT_FALSE(started) << c.error;
    std::string expected = c.error;
    const std::string got = started.error().display();
    if (!expected.empty() && expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(got.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(ChdbClientTest, AQuerysOutputIsDecodedAsItArrivesAndAMalformedOneIsAnError) {
  // A scripted worker: the start reply, then for each request its output in
  // turn, a byte value out of range first.
  const std::string started =
      chdb_lib::to_json(chdb_lib::ChdbWorkerResponse{chdb_lib::new_request_id(), chdb_lib::response::WorkerStarted{}});
  const std::string worker = write_script(
      "scripted_worker", "printf '\\n%s\\n' '" + started + "'\n"
      "for out in '104,300' '104,105' ''; do\n"
      "  read -r line || exit 0\n"
      "  id=$(printf '%s' \"$line\" | sed 's/^{\"id\":\"\\([^\"]*\\)\".*/\\1/')\n"
      "  printf '\\n{\"id\":\"%s\",\"data\":{\"Ok\":{\"QueryReturn\":[%s]}}}\\n' \"$id\" \"$out\"\n"
      "done\n"
      "cat >/dev/null");
  auto client = wait(ChdbClient::start("/x", false, std::nullopt, ChdbStartOptions{worker}));
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(text(query(*client, "q1", "TSV")), "error: Unexpected reply from chdb: malformed output bytes");
  EXPECT_EQ(text(query(*client, "q2", "TSV")), "hi");
  EXPECT_EQ(text(query(*client, "q3", "TSV")), "");
}

// A cancelled query is answered by its own reply: one that ended before the
// worker could stop it gives its result, never "cancelled".
TEST_F(ChdbClientTest, ACancelledQueryThatEndedAnywayGivesItsResult) {
  const std::string started =
      chdb_lib::to_json(chdb_lib::ChdbWorkerResponse{chdb_lib::new_request_id(), chdb_lib::response::WorkerStarted{}});
  // Answers the query only once its Cancel has come.
  const std::string worker = write_script(
      "ends_anyway", "printf '\\n%s\\n' '" + started + "'\n"
      "read -r line || exit 0\n"
      "id=$(printf '%s' \"$line\" | sed 's/^{\"id\":\"\\([^\"]*\\)\".*/\\1/')\n"
      "read -r cancel || exit 0\n"
      "printf '\\n{\"id\":\"%s\",\"data\":{\"Ok\":{\"QueryReturn\":[104,105]}}}\\n' \"$id\"\n"
      "cat >/dev/null");
  auto client = wait(ChdbClient::start("/x", false, std::nullopt, ChdbStartOptions{worker}));
  ASSERT_TRUE(client) << client.error().display();
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  auto ended = wait(client->run_query("INSERT INTO t VALUES (1)", "Native", true, token));
  canceller.join();
  EXPECT_EQ(text(ended), "hi");
}

// A select handed to a sink comes in the engine's chunks, in order; one that
// fails partway is the engine's error, with the sink never told the output
// ended, and the next query gets its own output only.
TEST_F(ChdbClientTest, OutputInChunksReachesTheSinkAndAFailurePartwayIsAnError) {
  struct Recording : ChdbOutputSink {
    std::string bytes;
    int ends = 0;
    Result<void> on_bytes(std::string_view b) override {
      bytes.append(b);
      return ok();
    }
    Result<void> on_end() override {
      ++ends;
      return ok();
    }
  };
  auto client = connect((dir_ / "db").string());
  ASSERT_TRUE(client) << client.error().display();
  auto whole = std::make_shared<Recording>();
  auto read = wait(client->run_query_into("SELECT number FROM numbers(300000)", "TSV", true, whole,
                                          CancellationToken()));
  ASSERT_TRUE(read) << read.error().display();
  std::string numbers;
  for (int i = 0; i < 300000; ++i) numbers += std::to_string(i) + "\n";
  EXPECT_TRUE(whole->bytes == numbers);
  EXPECT_EQ(whole->ends, 1);

  auto cut = std::make_shared<Recording>();
  auto failed = wait(client->run_query_into("SELECT throwIf(number = 250000) FROM numbers(1000000)", "TSV", true, cut,
                                            CancellationToken()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("throwIf"), std::string::npos) << failed.error().display();
  EXPECT_FALSE(cut->bytes.empty());
  EXPECT_EQ(cut->ends, 0);
  EXPECT_EQ(text(query(*client, "SELECT 42", "TSV")), "42\n");
}

TEST_F(ChdbClientTest, AFailedOrCancelledStartLeavesNoWorker) {
  // The worker ignores its input, so only a kill ends it.
  const std::string stubborn = write_script("ignores_input", "while :; do sleep 1; done");
  auto worker_alive = [&stubborn] { return !veltrane::testing::child_pids(stubborn).empty(); };
  auto gone_soon = [&] {
    for (int i = 0; i < 40 && worker_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !worker_alive();
  };

  auto timed_out = wait(ChdbClient::start("/x", false, std::nullopt, ChdbStartOptions{stubborn, std::chrono::milliseconds(300)}));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "Connection timed out");
  EXPECT_TRUE(gone_soon());

  runtime::CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  auto cancelled = wait(ChdbClient::start("/x", false, std::nullopt, ChdbStartOptions{stubborn}, token));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "operation_cancelled_by_user");
  EXPECT_TRUE(gone_soon());
}

TEST(ColumnInfosFromClickhouseMeta, AcceptsOnlyListsOfNamedTypedColumns) {
  auto one = column_infos_from_clickhouse_meta(nlohmann::json::parse(R"([{"name":"a","type":"String"}])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<ColumnInfo>{{"a", "String", std::nullopt, false}}));
  for (const char* bad : {R"({})", R"([1])", R"([{"name":"a"}])", R"([{"name":1,"type":"String"}])", "null"}) {
    EXPECT_FALSE(column_infos_from_clickhouse_meta(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace veltrane::database

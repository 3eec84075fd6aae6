// The import commands end to end: the real Docker engine of the test
// services running a fake connector image (built here from the services'
// busybox image and pushed to their loopback registry, since every step
// runs with "--pull always"), records written into a real chDB database
// through kestrun, and the commands called through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "commands/test_app.hpp"
#include "core/log/logger.hpp"
#include "core/process/child.hpp"
#include "core/runtime/runtime.hpp"
#include "database/database.hpp"
#include "secrets/secrets_store.hpp"
#include "etl/fake_connector_image.hpp"
#include "etl/live_connectors.hpp"
#include "support/build_paths.hpp"
#include "support/child_processes.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using Json = nlohmann::json;
using commands::testing::Answer;

constexpr const char* kSecret = "s3cret-Pa55word";

std::string env(const char* name) { return testing::required_env(name); }

class EtlDockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A temporary directory of our own: the run folders counted below are
    // this process's alone, and no other app's start-up sweep meets them.
    tmp_dir = new testing::TempDir("etl-docker-tmp");
    ::setenv("TMPDIR", tmp_dir->path().c_str(), 1);
    log_dir = new testing::TempDir("etl-docker-log");
    log::Config config;
    config.to_stdout = false;
    config.level = log::Level::Debug;  // debug records too must hold no secret
    config.file = log_dir->path() / "etl.log";
    ASSERT_TRUE(log::init(config));
    testing::declare_secret(kSecret);
  }
  static void TearDownTestSuite() {
    // The configuration holds the user's secrets: never in a log record.
    EXPECT_EQ(log_text().find(kSecret), std::string::npos) << log_text();
    log::shutdown();
    testing::keep_log(log_dir->path() / "etl.log", "etl");
    delete log_dir;
    delete tmp_dir;
  }
  static std::string log_text() {
    std::ifstream in(log_dir->path() / "etl.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  EtlDockerTest() {
    image = testing::fake_connector_image();
    commands::Services services = commands::default_services();
    services.util = std::make_shared<commands::UtilService>(std::make_shared<secrets::MemorySecretsStore>());
    dispatcher = std::make_unique<commands::CommandDispatcher>(services);

    auto app_db = database::SqliteClient::connect(":memory:", std::nullopt);
    state = db::DbState{std::make_shared<runtime::RwLock<database::ConnectionManager>>(
                            nullptr, std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db))),
                        std::make_shared<runtime::AsyncMutex<db::CancellationTokens>>()};
    app.manage(std::make_shared<db::DbState>(state));

    auto chdb = runtime::block_on(database::ChdbClient::connect(
        (dir.path() / "chdb").string(), std::nullopt, runtime::CancellationToken(),
        database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    if (!chdb) throw std::runtime_error(chdb.error().display());
    client = database::DbClient(
        database::DbClient::Chdb::of(std::move(*chdb)));
    state.connection_manager->blocking_write()->insert(database::ConnectionKey{"imports", std::nullopt},
                                                       database::Connection{*client, {}});
    // The raw tables as the front end makes them.
    for (const char* stream : {"users", "orders"}) {
      query(std::string("CREATE TABLE IF NOT EXISTS imp._raw_") + stream +
            " (_raw_id UUID, _data String, _extracted_at DateTime64(3, 'UTC') DEFAULT now()) ENGINE = MergeTree "
            "PRIMARY KEY _raw_id ORDER BY _raw_id");
    }
  }

  // The statement's rows as tab-separated text.
  std::string query(const std::string& sql) {
    if (sql.rfind("CREATE", 0) == 0) query_raw("CREATE DATABASE IF NOT EXISTS imp");
    return query_raw(sql);
  }
  std::string query_raw(const std::string& sql) {
    auto& chdb = std::get<database::DbClient::Chdb>(client->value).client;
    auto out = runtime::block_on([](database::ChdbHandle c, std::string q) -> runtime::awaitable<Result<std::optional<chdb_lib::Bytes>>> {
      auto guard = co_await c->lock();
      auto running = guard->run_query(std::move(q), "TSV", true, runtime::CancellationToken());
      co_return co_await std::move(running);
    }(chdb, sql));
    if (!out) throw std::runtime_error(sql + ": " + out.error().display());
    return *out ? std::string((*out)->begin(), (*out)->end()) : std::string();
  }

  Answer call(const std::string& name, Json args) {
    return commands::testing::call(*dispatcher, app, name, std::move(args));
  }

  Json etl_config(const std::string& run_id, Json source_config, std::optional<std::string> saved_state = {}) {
    Json c = {{"run_id", run_id},
              {"source_image", image},
              {"source_config", source_config.dump()},
              {"configured_catalog", R"({"streams":[{"stream":{"name":"users"}},{"stream":{"name":"orders"}}]})"},
              {"destination_schema", "imp"},
              {"stream_to_raw_table_names", {{"users", "imp.`_raw_users`"}, {"orders", "imp._raw_orders"}}},
              {"container_id", "veltrane-test-" + run_id},
              {"conn_id", "imports"}};
    if (saved_state) c["state"] = *saved_state;
    return c;
  }

  // Waits (up to `limit`) for the events named `name`; fails when there is not exactly one.
  Json run_event(const std::string& run_id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const std::string name = "etl_run:" + run_id;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(backend->mutex);
        std::vector<Json> found;
        for (const auto& [event, payload] : backend->events) {
          if (event == name) found.push_back(payload);
        }
        if (!found.empty()) {
          // A moment later there is still just the one.
          if (found.size() > 1) return Json{{"events", found}};
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return found.front();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<no event>";
  }

  Json start_and_wait(const std::string& run_id, Json source_config, std::optional<std::string> saved_state = {}) {
    const Answer started = call("run_etl", {{"etlConfig", etl_config(run_id, std::move(source_config), saved_state)}});
    EXPECT_TRUE(started.ok) << started.value;
    return run_event(run_id);
  }

  bool registered(const std::string& run_id) {
    return state.cancellation_tokens->blocking_lock()->contains("etl:" + run_id);
  }
  // The event goes out just before the run unregisters.
  bool unregistered_soon(const std::string& run_id) {
    for (int i = 0; i < 100 && registered(run_id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !registered(run_id);
  }

  // The run folders in the temporary directory.
  static std::set<std::string> etl_dirs() {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().starts_with("veltrane-etl-")) out.insert(entry.path().string());
    }
    return out;
  }
  template <class Pred>
  static bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  static bool container_running(const std::string& name) {
    auto ps = process::Command("docker").args({"ps", "-q", "--filter", "name=" + name}).output();
    return ps && !ps->stdout_data.empty();
  }
  static bool container_gone_soon(const std::string& name) {
    return eventually([&] {
      auto ps = process::Command("docker").args({"ps", "-aq", "--filter", "name=" + name}).output();
      return ps && ps->status.success() && ps->stdout_data.empty();
    });
  }
  // The run's docker process has ended and no child of ours is left unreaped.
  static bool reaped_soon(const std::string& name) {
    return eventually([&] { return testing::child_pids(name).empty() && testing::zombie_child_pids().empty(); });
  }

  static testing::TempDir* tmp_dir;
  static testing::TempDir* log_dir;
  std::string image;
  std::shared_ptr<commands::testing::RecordingBackend> backend =
      std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  std::unique_ptr<commands::CommandDispatcher> dispatcher;
  testing::TempDir dir{"etl-docker"};
  db::DbState state;
  std::optional<database::DbClient> client;
};
testing::TempDir* EtlDockerTest::tmp_dir = nullptr;
testing::TempDir* EtlDockerTest::log_dir = nullptr;

Json ok_event(const std::string& status, const Json& state_text) {
  return Json{{"Ok", {{"completion_status", status}, {"state", state_text}}}};
}

TEST_F(EtlDockerTest, RecordsOfTwoStreamsLandInBatchesAndTheStateFeedsTheNextRun) {
  const Json first = start_and_wait("run-1", {{"mode", "many"}, {"count", 25000}, {"password", kSecret}});
  const std::string expected_state =
      R"([{"stream":{"stream_descriptor":{"name":"users"},"stream_state":{"cursor":24999}},"type":"STREAM"},)"
      R"({"stream":{"stream_descriptor":{"name":"orders"},"stream_state":{"cursor":25000}},"type":"STREAM"}])";
  EXPECT_EQ(first, ok_event("success", expected_state));
  EXPECT_EQ(query("SELECT count(), uniqExact(_raw_id) FROM imp._raw_users"), "12500\t12500\n");
  EXPECT_EQ(query("SELECT count() FROM imp._raw_orders"), "12500\n");
  // Members sorted, numbers as the connector wrote them.
  EXPECT_EQ(query("SELECT _data, toUnixTimestamp64Milli(_extracted_at) FROM imp._raw_orders "
                  "WHERE JSONExtractInt(_data, 'id') = 25000"),
            "{\"id\":25000,\"name\":\"n25000\"}\t1700000025000\n");
  EXPECT_TRUE(unregistered_soon("run-1"));
  // The line that is not JSON is skipped without a record.
  EXPECT_EQ(log_text().find("not an Airbyte message"), std::string::npos);
  EXPECT_EQ(log_text().find("this line is not JSON"), std::string::npos);

  // The saved state goes back to the connector as state.json, the catalog
  // as source_catalog.json and the configuration on its standard input.
  const Json second = start_and_wait("run-2", {{"mode", "echo"}, {"password", kSecret}}, expected_state);
  EXPECT_EQ(second, ok_event("success", R"({"resumed":true})"));
  EXPECT_EQ(query("SELECT _data FROM imp._raw_users WHERE _data LIKE '[%'"), expected_state + "\n");
  EXPECT_EQ(query("SELECT _data FROM imp._raw_orders WHERE toUnixTimestamp64Milli(_extracted_at) = -5"),
            std::string(R"({"mode":"echo","password":")") + kSecret + "\"}\n");
  EXPECT_EQ(query("SELECT count() FROM imp._raw_orders WHERE _data LIKE '{\"streams\":%'"), "1\n");
}

TEST_F(EtlDockerTest, OutcomesOfRuns) {
  // No records: success, no state; global states: the last global member.
  EXPECT_EQ(start_and_wait("quiet", {{"mode", "none"}}), ok_event("success", nullptr));
  EXPECT_EQ(start_and_wait("global", {{"mode", "global"}}), ok_event("success", R"({"shared_state":{"lsn":2}})"));
  // A connector failure: its standard error, no state, nothing of the batch
  // written. Docker's pull report, first on standard error, goes after it.
  const Json failed_run = start_and_wait("fail", {{"mode", "fail"}});
  ASSERT_TRUE(failed_run.contains("Err")) << failed_run;
  EXPECT_TRUE(failed_run["Err"].get<std::string>().starts_with("boom\n")) << failed_run;
  EXPECT_NE(failed_run["Err"].get<std::string>().find("up to date for " + image), std::string::npos) << failed_run;
  EXPECT_EQ(query("SELECT count() FROM imp._raw_users"), "0\n");
  // A failure told as a TRACE ERROR on standard output: its message, then the
  // exit status, then the pull report.
  const Json traced = start_and_wait("traced", {{"mode", "trace_fail"}});
  ASSERT_TRUE(traced.contains("Err")) << traced;
  EXPECT_TRUE(traced["Err"].get<std::string>().starts_with(
      "Config invalid: token expired\nCommand finished with non-zero exit code 1\n"))
      << traced;
  EXPECT_NE(traced["Err"].get<std::string>().find("up to date for " + image), std::string::npos) << traced;
  // A missing image: Docker's own error text.
  Json missing = etl_config("missing", {{"mode", "none"}});
  missing["source_image"] = env("VELTRANE_TEST_DOCKER_REGISTRY") + "/veltrane-test/no-such-source:1";
  ASSERT_TRUE(call("run_etl", {{"etlConfig", missing}}).ok);
  const Json failed = run_event("missing");
  ASSERT_TRUE(failed.contains("Err")) << failed;
  EXPECT_NE(failed["Err"].get<std::string>().find("no-such-source"), std::string::npos) << failed;
  // The target connection is not open: the writer's lookup error.
  Json unopened = etl_config("unopened", {{"mode", "global"}});
  unopened["conn_id"] = "not-open";
  ASSERT_TRUE(call("run_etl", {{"etlConfig", unopened}}).ok);
  // (The connector printed states only: the final write still looks the target up.)
  EXPECT_EQ(run_event("unopened"), (Json{{"Err", Error::database_not_loaded("not-open", std::nullopt).display()}}));
  // A bad run id is refused before anything starts.
  const Answer bad = call("run_etl", {{"etlConfig", etl_config("bad id", {{"mode", "none"}})}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Invalid run id");
}

TEST_F(EtlDockerTest, CancelKillsTheContainerAndReportsCanceled) {
  ASSERT_TRUE(call("run_etl", {{"etlConfig", etl_config("slow", {{"mode", "slow"}})}}).ok);
  // A second run under the same id is refused and leaves the first's token.
  const Answer again = call("run_etl", {{"etlConfig", etl_config("slow", {{"mode", "none"}})}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "An import run with this id is already running");
  ASSERT_TRUE(registered("slow"));
  // Let the container start and print its first lines.
  ASSERT_TRUE(eventually([] { return container_running("veltrane-test-slow"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  EXPECT_TRUE(call("cancel_etl_run", {{"etlRunId", "slow"}}).ok);
  const Answer twice = call("cancel_etl_run", {{"etlRunId", "slow"}});
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value, "Already cancelled.");
  // The queued record and state were never written: no state to hand back.
  EXPECT_EQ(run_event("slow", std::chrono::seconds(10)), ok_event("canceled", nullptr));
  EXPECT_NE(log_text().find("Killing containers (1)"), std::string::npos);

  // The container is gone, and so is its docker process (reaped: no zombie
  // left among our children).
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool container_gone = false;
  while (!container_gone && std::chrono::steady_clock::now() < gone_by) {
    auto ps = process::Command("docker").args({"ps", "-aq", "--filter", "name=veltrane-test-slow"}).output();
    container_gone = ps && ps->status.success() && ps->stdout_data.empty();
    if (!container_gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(container_gone);
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < gone_by) {
    reaped = testing::child_pids("veltrane-test-slow").empty() && testing::zombie_child_pids().empty();
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reaped) << "the run's docker process is still running or not reaped";
  EXPECT_TRUE(unregistered_soon("slow"));
}

TEST_F(EtlDockerTest, AContainerKilledFromOutsideEndsTheRunWithAnError) {
  ASSERT_TRUE(call("run_etl", {{"etlConfig", etl_config("killed", {{"mode", "slow"}})}}).ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool running = false;
  while (!running && std::chrono::steady_clock::now() < deadline) {
    auto ps = process::Command("docker").args({"ps", "-q", "--filter", "name=veltrane-test-killed"}).output();
    running = ps && !ps->stdout_data.empty();
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(running);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  testing::run_or_throw(process::Command("docker").args({"kill", "veltrane-test-killed"}));

  const Json ended = run_event("killed", std::chrono::seconds(30));
  ASSERT_TRUE(ended.contains("Err")) << ended;
  // Docker's pull report on standard error says nothing of the end.
  EXPECT_TRUE(ended["Err"].get<std::string>().ends_with("Command killed by signal")) << ended;
  EXPECT_EQ(query("SELECT count() FROM imp._raw_users"), "0\n");
  EXPECT_TRUE(unregistered_soon("killed"));

  // The next run of the same source works.
  EXPECT_EQ(start_and_wait("after-kill", {{"mode", "global"}}), ok_event("success", R"({"shared_state":{"lsn":2}})"));
}

// A write that fails while the connector still produces ends the run and
// stops the container; its docker process is reaped and its folders go.
TEST_F(EtlDockerTest, AFailedWriteStopsTheContainer) {
  const auto before = etl_dirs();
  Json config = etl_config("write-fails", {{"mode", "batch_then_slow"}});
  config["stream_to_raw_table_names"] = {{"users", "imp._raw_missing"}};
  ASSERT_TRUE(call("run_etl", {{"etlConfig", config}}).ok);
  const Json ended = run_event("write-fails", std::chrono::seconds(60));
  ASSERT_TRUE(ended.contains("Err")) << ended;
  EXPECT_TRUE(ended["Err"].get<std::string>().starts_with("Failed to insert data")) << ended;
  EXPECT_TRUE(container_gone_soon("veltrane-test-write-fails"));
  EXPECT_TRUE(reaped_soon("veltrane-test-write-fails"));
  EXPECT_TRUE(eventually([&] { return etl_dirs() == before; }));
}

// The app's exit stops the containers of runs still going and removes their
// folders, which the detached run tasks never get to do.
TEST_F(EtlDockerTest, TheExitStopsRunningContainersAndRemovesTheirFolders) {
  const auto before = etl_dirs();
  ASSERT_TRUE(call("run_etl", {{"etlConfig", etl_config("at-exit", {{"mode", "slow"}})}}).ok);
  ASSERT_TRUE(eventually([&] { return container_running("veltrane-test-at-exit"); }));
  ASSERT_NE(etl_dirs(), before);

  etl::stop_live_connectors(std::chrono::seconds(10));
  EXPECT_EQ(etl_dirs(), before);
  EXPECT_TRUE(container_gone_soon("veltrane-test-at-exit"));
  EXPECT_TRUE(run_event("at-exit", std::chrono::seconds(30)).contains("Err"));
  EXPECT_TRUE(reaped_soon("veltrane-test-at-exit"));
}

TEST_F(EtlDockerTest, CancelAfterAWriteReportsTheStateOfThatWrite) {
  ASSERT_TRUE(call("run_etl", {{"etlConfig", etl_config("batched", {{"mode", "batch_then_slow"}})}}).ok);
  // The first batch (the state and 9,999 records) is written once the
  // 9,999th record is queued; the rest waits in the queue.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (query("SELECT count() FROM imp._raw_users") != "9999\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(query("SELECT count() FROM imp._raw_users"), "9999\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(call("cancel_etl_run", {{"etlRunId", "batched"}}).ok);
  EXPECT_EQ(run_event("batched", std::chrono::seconds(10)), ok_event("canceled", R"({"cursor":"a"})"));
  EXPECT_EQ(query("SELECT count() FROM imp._raw_users"), "9999\n");
}

// An image that runs as an account of its own still reads its catalog and
// state and writes /tmp, while the step directories stay private.
TEST_F(EtlDockerTest, AConnectorWithItsOwnUserReadsItsFiles) {
  image = testing::fake_connector_image_with_user();
  const std::string saved = R"({"cursor":7})";
  const Json run = start_and_wait("own-user", {{"mode", "echo"}}, saved);
  EXPECT_EQ(run, ok_event("success", R"({"resumed":true})"));
  EXPECT_EQ(query("SELECT _data FROM imp._raw_users WHERE toUnixTimestamp64Milli(_extracted_at) = 3"), saved + "\n");
  EXPECT_EQ(query("SELECT count() FROM imp._raw_orders WHERE toUnixTimestamp64Milli(_extracted_at) = 2 AND "
                  "_data LIKE '{\"streams\":%'"),
            "1\n");
  const Answer checked = call("run_etl_check", {{"etlConfig", etl_config("dummy", {{"mode", "fail"}})}});
  EXPECT_FALSE(checked.ok);
  EXPECT_TRUE(checked.value.get<std::string>().starts_with("bad credentials\n")) << checked.value;
}

TEST_F(EtlDockerTest, CheckAndDiscoverReturnTheConnectorLines) {
  const Json checked = call("run_etl_check", {{"etlConfig", etl_config("dummy", {{"mode", "ok"}})}}).value;
  EXPECT_EQ(checked, (Json{R"({"type":"LOG","log":{"level":"INFO","message":"checking"}})",
                           R"({"type":"CONNECTION_STATUS","connectionStatus":{"status":"SUCCEEDED"}})"}));
  const Answer failed = call("run_etl_check", {{"etlConfig", etl_config("dummy", {{"mode", "fail"}})}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("bad credentials\n")) << failed.value;
  EXPECT_TRUE(failed.value.get<std::string>().ends_with("up to date for " + image)) << failed.value;
  const Answer quiet = call("run_etl_check", {{"etlConfig", etl_config("dummy", {{"mode", "quiet"}})}});
  EXPECT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.value, Json::array());
  const Answer discovered =
      call("run_etl_discover", {{"etlConfig", {{"source_image", image}, {"source_config", "{}"}}}});
  ASSERT_TRUE(discovered.ok) << discovered.value;
  EXPECT_EQ(discovered.value,
            (Json{R"({"type":"CATALOG","catalog":{"streams":[{"name":"users"},{"name":"orders"}]}})"}));
}

TEST_F(EtlDockerTest, CheckDockerAndKill) {
  EXPECT_TRUE(call("check_docker", Json::object()).ok);
  // Docker refuses a kill of nothing: its answer, not ok.
  const Answer nothing = call("docker_kill", {{"containerIds", Json::array()}});
  EXPECT_FALSE(nothing.ok);
  EXPECT_NE(nothing.value.get<std::string>().find("requires at least 1 argument"), std::string::npos) << nothing.value;
  EXPECT_TRUE(call("docker_kill", {{"containerIds", {"veltrane-no-such-container"}}}).ok);
  // A running container is stopped (and removed, having been run with --rm).
  testing::run_or_throw(process::Command("docker").args(
      {"run", "-d", "--rm", "--name", "veltrane-test-sleeper", env("VELTRANE_TEST_DOCKER_IMAGE"), "sleep", "600"}));
  // What is not a container name never reaches docker's command line: no
  // option changes what the kill does, not even beside a real name.
  for (const Json& ids : {Json{"--signal=STOP", "veltrane-test-sleeper"}, Json{"-s"}, Json{"a b"}, Json{""}}) {
    const Answer refused = call("docker_kill", {{"containerIds", ids}});
    EXPECT_FALSE(refused.ok) << ids;
    EXPECT_EQ(refused.value, "Invalid container id") << ids;
  }
  auto state = process::Command("docker").args({"inspect", "-f", "{{.State.Status}}", "veltrane-test-sleeper"}).output();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stdout_data, "running\n");
  const Answer run_refused = call("run_etl", {{"etlConfig", [&] {
                                                 Json c = etl_config("bad-name", {{"mode", "none"}});
                                                 c["container_id"] = "--privileged";
                                                 return c;
                                               }()}});
  EXPECT_TRUE(run_refused.ok);
  EXPECT_EQ(run_event("bad-name"), (Json{{"Err", "Invalid container id"}}));
  EXPECT_TRUE(call("docker_kill", {{"containerIds", {"veltrane-test-sleeper"}}}).ok);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    auto ps = process::Command("docker").args({"ps", "-aq", "--filter", "name=veltrane-test-sleeper"}).output();
    gone = ps && ps->status.success() && ps->stdout_data.empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);

  // The engine down (an unused socket): docker's own reason, trimmed.
  const std::string host = env("DOCKER_HOST");
  ::setenv("DOCKER_HOST", ("unix://" + dir.path().string() + "/none.sock").c_str(), 1);
  const Answer down = call("check_docker", Json::object());
  // Docker missing from PATH: the system's text.
  const std::string path = env("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  const Answer missing = call("check_docker", Json::object());
  const Answer kill_missing = call("docker_kill", {{"containerIds", {"veltrane-x"}}});
  const Answer run_started = call("run_etl", {{"etlConfig", etl_config("no-docker", {{"mode", "none"}})}});
  const Json run_missing = run_event("no-docker");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DOCKER_HOST", host.c_str(), 1);
  EXPECT_FALSE(down.ok);
  EXPECT_NE(down.value.get<std::string>().find("Cannot connect to the Docker daemon"), std::string::npos)
      << down.value;
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("No such file or directory"), std::string::npos) << missing.value;
  EXPECT_EQ(kill_missing.value, "Command failed.");
  // A run still starts and reports the system's text through its event.
  EXPECT_TRUE(run_started.ok);
  ASSERT_TRUE(run_missing.contains("Err")) << run_missing;
  EXPECT_NE(run_missing["Err"].get<std::string>().find("No such file or directory"), std::string::npos) << run_missing;
  EXPECT_TRUE(unregistered_soon("no-docker"));
}

}  // namespace
}  // namespace veltrane

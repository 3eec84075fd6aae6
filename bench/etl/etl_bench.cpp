// Throughput of an import: 1,000,000 records printed by the fake connector
// (busybox awk, as fast as it can) run in Docker through `etl::run_etl` into
// a chDB database held by kestrun, against the same connector lines inserted
// with one INSERT ... FORMAT JSONEachRow by the engine library in this
// process, into the same database directory afterwards. Prints records per
// second of both and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "chdb_lib/engine_library.hpp"
#include "chdb_lib/raw.hpp"
#include "core/process/child.hpp"
#include "core/runtime/runtime.hpp"
#include "database/database.hpp"
#include "etl/fake_connector_image.hpp"
#include "etl/import_run.hpp"
#include "figure.hpp"
#include "support/build_paths.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veltrane::runtime::block_on;
using veltrane::runtime::CancellationToken;

constexpr int kRecords = 1000000;
const char kRawTable[] =
    " (_raw_id UUID, _data String, _extracted_at DateTime64(3, 'UTC') DEFAULT now()) ENGINE = MergeTree "
    "PRIMARY KEY _raw_id ORDER BY _raw_id";

int fail(const std::string& why) {
  std::fprintf(stderr, "etl_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() try {
  namespace etl = veltrane::etl;
  namespace database = veltrane::database;
  const fs::path dir = fs::temp_directory_path() / ("etl_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string image = veltrane::testing::fake_connector_image();
  const std::string source_config =
      "{\"mode\":\"many\",\"count\":" + std::to_string(kRecords) + "}";

  // The connector's output, once, for the direct insert (and its own time).
  auto t = Clock::now();
  veltrane::process::Command printing("docker");
  printing.args({"run", "--rm", "-i", "--log-driver", "none", image, "read"}).set_stdin(veltrane::process::Stdio::Piped)
      .set_stdout(veltrane::process::Stdio::Piped)
      .set_stderr(veltrane::process::Stdio::Null);
  auto printer = printing.spawn();
  if (!printer) return fail(printer.error().display());
  (void)printer->stdin_pipe().write_all(source_config);
  printer->stdin_pipe().close();
  auto lines = printer->stdout_pipe().read_to_end();
  auto printed = printer->wait();
  if (!lines || !printed || !printed->success()) return fail("the fake connector did not print its lines");
  const double print_only = seconds_since(t);

  // Through the import: docker, line readers, batches of 10,000 into kestrun.
  auto chdb =
      block_on(database::ChdbClient::connect((dir / "db").string(), std::nullopt, CancellationToken(),
                                             database::ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
  if (!chdb) return fail(chdb.error().display());
  auto opened = database::DbClient::Chdb::of(std::move(*chdb));
  auto handle = opened.client;
  auto app_db = database::SqliteClient::connect(":memory:", std::nullopt);
  auto manager = std::make_shared<veltrane::runtime::RwLock<database::ConnectionManager>>(
      nullptr, std::make_shared<veltrane::runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
  manager->blocking_write()->insert(database::ConnectionKey{"bench", std::nullopt},
                                    database::Connection{database::DbClient(std::move(opened)), {}});
  {
    auto guard = handle->blocking_lock();
    auto made = block_on(
        guard->run_query(std::string("CREATE TABLE _raw_users") + kRawTable + "; CREATE TABLE _raw_orders" + kRawTable,
                         "TSV", true, CancellationToken()));
    if (!made) return fail(made.error().display());
  }
  etl::EtlConfig config;
  config.run_id = "bench";
  config.source_image = image;
  config.source_config = source_config;
  config.configured_catalog = "{}";
  config.destination_schema = "default";
  config.stream_to_raw_table_names = {{"users", "_raw_users"}, {"orders", "_raw_orders"}};
  config.container_id = "veltrane-etl-bench-" + std::to_string(getpid());
  config.conn_id = "bench";
  t = Clock::now();
  auto run = block_on(etl::run_etl(config, manager, CancellationToken()));
  const double imported = seconds_since(t);
  if (!run) return fail(run.error().display());
  manager->blocking_write()->disconnect_all();
  handle.reset();

  // In process, into the same database directory.
  auto lib = chdb_lib::EngineLibrary::load(VELTRANE_BUNDLE_DIR "/libchdb.so");
  if (!lib) return fail(lib.error().display());
  auto raw = chdb_lib::RawChdbClient::connect(**lib, (dir / "db").string(),
                                              database::ChdbClient::kDefaultNamedCollections);
  if (!raw) return fail(raw.error().display());
  auto made = raw->query("CREATE TABLE direct (type String, record String) ENGINE = MergeTree ORDER BY tuple()",
                         "TSV", true);
  if (!made) return fail("CREATE TABLE direct failed");
  t = Clock::now();
  auto inserted = raw->query("INSERT INTO direct SETTINGS input_format_json_read_objects_as_strings = 1, "
                             "input_format_skip_unknown_fields = 1, input_format_allow_errors_ratio = 1 "
                             "FORMAT JSONEachRow\n" + *lines,
                             "TSV", true);
  const double direct = seconds_since(t);
  if (!inserted) return fail("the direct insert failed");
  // Both sides count what the import keeps of the connector's lines: the
  // records of the catalog's streams whose emitted_at is a whole number
  // (the fake connector adds one record of an unknown stream and one with a
  // fractional emitted_at, which the import skips).
  auto counted = raw->query("SELECT (SELECT count() FROM _raw_users) + (SELECT count() FROM _raw_orders), "
                            "(SELECT countIf(type = 'RECORD' AND JSONExtractString(record, 'stream') IN "
                            "('users', 'orders') AND JSONType(record, 'emitted_at') IN ('Int64', 'UInt64')) "
                            "FROM direct)", "TSV", true);
  raw->disconnect();
  std::string counts = counted && *counted ? std::string((*counted)->begin(), (*counted)->end()) : "?";
  if (!counts.empty() && counts.back() == '\n') counts.pop_back();
  const std::string expected = std::to_string(kRecords) + "\t" + std::to_string(kRecords);
  if (counts != expected) return fail("the two sides count different records (imported, direct): " + counts);
  std::printf("Import of %d records: both sides hold %d records\n", kRecords, kRecords);
  std::printf("%-44s %8.3f s\n", "connector alone (docker run, lines read)", print_only);
  std::printf("%-44s %8.3f s  %10.0f records/s\n", "run_etl (docker, readers, kestrun inserts)", imported,
              kRecords / imported);
  std::printf("%-44s %8.3f s  %10.0f records/s\n", "INSERT ... FORMAT JSONEachRow in process", direct,
              kRecords / direct);
  std::printf("ratio (import time / direct time) %.2f\n", imported / direct);
  print_figure("Import: 1,000,000 records into chDB (floor: JSONEachRow insert in process)", imported, direct, "s");
  fs::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  return fail(e.what());
}

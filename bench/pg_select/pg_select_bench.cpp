// The headline figure: a kept-result select of N rows x 10 text columns of 32
// characters from the test PostgreSQL, from the call to the closed Parquet
// file, against `psql \copy (same query) to /dev/null` in the same run.
//
// Needs the test services' env (VELTRANE_TEST_PG_*). Usage: pg_select_bench [runs]
#include <unistd.h>

#include "database/postgres_client.hpp"
#include "select_bench.hpp"

using namespace veltrane;
int main(int argc, char** argv) {
  bench::SelectBench b;
  b.engine = "PostgreSQL";
  b.query = [](long rows) {
    return bench::ten_text_columns([](int c) { return "md5((i + " + std::to_string(c) + ")::text)"; },
                                   "generate_series(1, " + std::to_string(rows) + ") as i");
  };
  b.ours = [](const std::string& query, int report) {
    const auto server = bench::server_env("PG");
    database::PostgresConnectDetails details;
    details.host = server.host;
    details.port = server.port_number();
    details.user = server.user;
    details.database = server.database;
    auto client = database::PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
    bench::require_connected(client);
    bench::run_ours([&](database::BatchSink& sink) { return client->select_stream(query, {}, false, sink); },
                    report);
  };
  b.floor = [](const std::string& query) {
    const std::string copy = "\\copy (" + query + ") to /dev/null";
    const auto server = bench::server_env("PG");
    execlp("psql", "psql", "-X", "-q", "-h", server.host.c_str(), "-p", server.port.c_str(), "-U", server.user.c_str(),
           "-d", server.database.c_str(), "-c", copy.c_str(), static_cast<char*>(nullptr));
    std::perror("psql");
    _exit(1);
  };
  return bench::run_select_bench(b, argc, argv);
}

// The headline figure: a kept-result select of N rows x 10 text columns of 32
// characters from the test PostgreSQL, from the call to the closed Parquet
// file, against `psql \copy (same query) to /dev/null` in the same run.
//
// Needs the test services' env (VELTRANE_TEST_PG_*). Usage: pg_select_bench [runs]
#include <unistd.h>

#include "database/postgres_client.hpp"
#include "select_bench.hpp"

using namespace veltrane;
using bench::env;

int main(int argc, char** argv) {
  bench::SelectBench b;
  b.engine = "PostgreSQL";
  b.query = [](long rows) {
    std::string q = "select ";
    for (int c = 0; c < 10; ++c) {
      if (c) q += ", ";
      q += "md5((i + " + std::to_string(c) + ")::text) as c" + std::to_string(c);
    }
    return q + " from generate_series(1, " + std::to_string(rows) + ") as i";
  };
  b.ours = [](const std::string& query, int report) {
    database::PostgresConnectDetails details;
    details.host = env("VELTRANE_TEST_PG_HOST");
    details.port = static_cast<uint16_t>(std::stoi(env("VELTRANE_TEST_PG_PORT")));
    details.user = env("VELTRANE_TEST_PG_USER");
    details.database = env("VELTRANE_TEST_PG_DB");
    auto client = database::PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
    if (!client) {
      std::fprintf(stderr, "connect: %s\n", client.error().display().c_str());
      _exit(1);
    }
    bench::run_ours([&](database::BatchSink& sink) { return client->select_stream(query, {}, false, sink); },
                    report);
  };
  b.floor = [](const std::string& query) {
    const std::string copy = "\\copy (" + query + ") to /dev/null";
    const std::string port = env("VELTRANE_TEST_PG_PORT");
    const std::string host = env("VELTRANE_TEST_PG_HOST");
    const std::string user = env("VELTRANE_TEST_PG_USER");
    const std::string db = env("VELTRANE_TEST_PG_DB");
    execlp("psql", "psql", "-X", "-q", "-h", host.c_str(), "-p", port.c_str(), "-U", user.c_str(), "-d", db.c_str(),
           "-c", copy.c_str(), static_cast<char*>(nullptr));
    std::perror("psql");
    _exit(1);
  };
  return bench::run_select_bench(b, argc, argv);
}

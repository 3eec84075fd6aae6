// The select benchmark against the test PostgreSQL: each shape on the page's
// road (its `connect`, then the `select`) on the console's and the table
// view's roads, against psql's fastest road out, `\copy (same query) to
// /dev/null`, and beside it the same `\copy` to a file, as ours writes one
// (both on libpq's default TLS setting), in the same rounds.
//
// Needs the test services' env (VELTRANE_TEST_PG_*). Usage: pg_select_bench [runs] [shape name part]
#include <unistd.h>

#include "pg_bench_client.hpp"
#include "select_bench.hpp"

using namespace veltrane;

namespace {

// 3,000,000 rows of ten 32-character texts, made once and kept on the server.
constexpr const char* kTexts = "veltrane_bench_texts";

std::string texts(long rows) {
  return bench::select_columns(10, [](int c) { return "c" + std::to_string(c); },
                               std::string(kTexts) + " limit " + std::to_string(rows));
}

std::string series(long rows) { return "generate_series(1, " + std::to_string(rows) + ") as i"; }

}  // namespace

int main(int argc, char** argv) {
  bench::SelectBench b;
  b.engine = "PostgreSQL";
  b.prepare = [] {
    auto client = bench::connect_pg_client();
    const std::string make =
        std::string("create table if not exists ") + kTexts + " as " +
        bench::select_columns(10, [](int c) { return "md5((i * 10 + " + std::to_string(c) + ")::text)"; },
                              series(3'000'000));
    bench::require(client.connection().batch_execute(make), "prepare");
  };
  b.shapes = {
      {"100k x 10 texts", texts(100'000)},
      {"1M x 10 texts", texts(1'000'000), false, "<= 1.0", "<= 1.2"},
      {"3M x 10 texts", texts(3'000'000)},
      {"1M x 10 int8", bench::select_columns(10, [](int c) { return "(i * 10 + " + std::to_string(c) + ")::int8"; },
                                             series(1'000'000))},
      {"1M typed, 20% nulls",
       "select case when i % 5 = 0 then null else (i / 7.0)::numeric(14, 4) end as n, "
       "case when i % 5 = 1 then null else timestamptz '2020-01-01 00:00:00+00' + i * interval '1 second' end as t, "
       "case when i % 5 = 2 then null else i % 2 = 0 end as b, "
       "case when i % 5 = 3 then null else json_build_object('i', i, 's', 'x' || i) end as j from " +
           series(1'000'000)},
      {"200k x 100 columns",
       bench::select_columns(100, [](int c) { return "i + " + std::to_string(c); }, series(200'000)), false, "",
       "<= 1.5"},
      {"10k x 100 KB cells", "select i, repeat(md5(i::text), 3200) as cell from " + series(10'000), false, "<= 1.0",
       "<= 1.2"},
      {"20M x 2 ints", "select i, i * 2 as j from " + series(20'000'000)},
      // Two statements: the last one is read a row at a time.
      {"script, 1M x 10 texts", "set application_name = 'bench'; " + texts(1'000'000), true, "", "<= 1.5"},
  };
  // The test server trusts loopback logins: no secret is saved.
  b.connection = [] { return bench::server_page_connection("PG", "postgresql", false); };
  // `to` is where \copy writes the rows: "/dev/null" or a file.
  const auto copy_to = [](const std::string& query, const std::string& to) {
    // A script's last statement is what the floor reads.
    const auto last = query.rfind("; ");
    const std::string copy = "\\copy (" + (last == std::string::npos ? query : query.substr(last + 2)) + ") to " + to;
    const auto server = bench::server_env("PG");
    execlp("psql", "psql", "-X", "-q", "-h", server.host.c_str(), "-p", server.port.c_str(), "-U", server.user.c_str(),
           "-d", server.database.c_str(), "-c", copy.c_str(), static_cast<char*>(nullptr));
    std::perror("psql");
    _exit(1);
  };
  b.floors = {{"psql \\copy to /dev/null", [=](const std::string& query) { copy_to(query, "/dev/null"); }},
              {"psql \\copy to a file",
               [=](const std::string& query) { copy_to(query, "'" + (bench::floor_dir() / "rows.tsv").string() + "'"); }}};
  return bench::run_select_bench(b, argc, argv);
}

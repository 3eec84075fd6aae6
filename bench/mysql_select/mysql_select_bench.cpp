// The select benchmark against the test MariaDB: each shape on the page's
// road (its `connect` and `USE`, then the `select`) on the console's and the
// table view's roads, against the client's fastest road out,
// `mariadb --quick -e (same query)` (rows as they come, tab-separated) to
// /dev/null, and beside it the same written to a file, as ours writes one,
// in the same rounds. Ours sends no TLS option (the saved connection's
// default), so the floor runs with --skip-ssl.
//
// Needs the test services' env (VELTRANE_TEST_MYSQL_*). Usage: mysql_select_bench [runs] [shape name part]
#include <fcntl.h>
#include <unistd.h>

#include "database/connection_secrets.hpp"
#include "database/mysql_client.hpp"
#include "mysql_bench_details.hpp"
#include "select_bench.hpp"

using namespace veltrane;
using bench::env;

namespace {

// 3,000,000 rows of ten 32-character texts, made once and kept on the server.
constexpr const char* kTexts = "veltrane_bench_texts";

std::string texts(long rows) {
  return bench::select_columns(10, [](int c) { return "c" + std::to_string(c); },
                               std::string(kTexts) + " limit " + std::to_string(rows));
}

std::string series(long rows) { return "seq_1_to_" + std::to_string(rows); }

}  // namespace

int main(int argc, char** argv) {
  bench::SelectBench b;
  b.engine = "MariaDB";
  b.prepare = [] {
    auto client = database::MysqlClient::connect(bench::mysql_server_details(), env("VELTRANE_TEST_MYSQL_PASSWORD"), false, 0);
    bench::require(client, "connect");
    const std::string make =
        std::string("create table if not exists ") + kTexts + " as " +
        bench::select_columns(10, [](int c) { return "md5(seq * 10 + " + std::to_string(c) + ")"; },
                              series(3'000'000));
    bench::require(client->connection().batch_execute(make), "prepare");
  };
  b.shapes = {
      {"100k x 10 texts", texts(100'000)},
      {"1M x 10 texts", texts(1'000'000)},
      {"3M x 10 texts", texts(3'000'000)},
      {"1M x 10 int8",
       bench::select_columns(10, [](int c) { return "seq * 10 + " + std::to_string(c); }, series(1'000'000)), false,
       "<= 1.0"},
      {"1M typed, 20% nulls",
       "select if(seq % 5 = 0, null, cast(seq / 7 as decimal(14, 4))) as n, "
       "if(seq % 5 = 1, null, timestamp '2020-01-01 00:00:00' + interval seq second) as t, "
       "if(seq % 5 = 2, null, seq % 2 = 0) as b, "
       "if(seq % 5 = 3, null, json_object('i', seq, 's', concat('x', seq))) as j from " +
           series(1'000'000)},
      {"200k x 100 columns",
       bench::select_columns(100, [](int c) { return "seq + " + std::to_string(c); }, series(200'000)), false,
       "<= 1.0"},
      {"10k x 100 KB cells", "select seq, repeat(md5(seq), 3200) as cell from " + series(10'000)},
      {"20M x 2 ints", "select seq, seq * 2 as j from " + series(20'000'000), false, "<= 1.0"},
      // Two statements: the result of the last one is what comes back.
      {"script, 1M x 10 texts", "set @bench = 1; " + texts(1'000'000), true},
  };
  b.connection = [] {
    auto c = bench::server_page_connection("MYSQL", "mysql", true);
    c.save_secrets = [conn_id = c.run.conn_id](secrets::SecretsStore& store) {
      bench::require(database::save_passwords(store, conn_id, env("VELTRANE_TEST_MYSQL_PASSWORD"), std::nullopt,
                                              std::nullopt, std::nullopt),
                     "saving the password");
    };
    return c;
  };
  // `out` is the file the rows go to.
  const auto client = [](const std::string& query, const std::string& out) {
    const auto server = bench::server_env("MYSQL");
    // The password through the environment, never on the command line.
    ::setenv("MYSQL_PWD", env("VELTRANE_TEST_MYSQL_PASSWORD").c_str(), 1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(1);
    execlp("mariadb", "mariadb", "--quick", "--skip-ssl", "-h", server.host.c_str(), "-P", server.port.c_str(), "-u",
           server.user.c_str(), server.database.c_str(), "-e", query.c_str(), static_cast<char*>(nullptr));
    std::perror("mariadb");
    _exit(1);
  };
  b.floors = {{"mariadb --quick to /dev/null", [=](const std::string& query) { client(query, "/dev/null"); }},
              {"mariadb --quick to a file",
               [=](const std::string& query) { client(query, (bench::floor_dir() / "rows.tsv").string()); }}};
  return bench::run_select_bench(b, argc, argv);
}

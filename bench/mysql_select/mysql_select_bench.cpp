// The select benchmark against the test MariaDB: N rows x 10 text columns of
// 32 characters, from the call to the closed Parquet file, against
// `mariadb --quick -e (same query)` to /dev/null in the same run.
//
// Needs the test services' env (VELTRANE_TEST_MYSQL_*). Usage: mysql_select_bench [runs]
#include <fcntl.h>
#include <unistd.h>

#include "database/mysql_client.hpp"
#include "select_bench.hpp"

using namespace veltrane;
using bench::env;

int main(int argc, char** argv) {
  bench::SelectBench b;
  b.engine = "MariaDB";
  b.query = [](long rows) {
    return bench::ten_text_columns([](int c) { return "md5(seq + " + std::to_string(c) + ")"; },
                                   "seq_1_to_" + std::to_string(rows));
  };
  b.ours = [](const std::string& query, int report) {
    const auto server = bench::server_env("MYSQL");
    database::ConnectDetailsLoad details;
    details.name = "bench";
    details.host = server.host;
    details.port = server.port_number();
    details.user = server.user;
    details.database = server.database;
    details.has_password = true;
    auto client = database::MysqlClient::connect(details, env("VELTRANE_TEST_MYSQL_PASSWORD"), false, 0);
    bench::require_connected(client);
    bench::run_ours([&](database::BatchSink& sink) { return client->select_stream(query, {}, false, sink); },
                    report);
  };
  b.floor = [](const std::string& query) {
    const auto server = bench::server_env("MYSQL");
    // The password through the environment, never on the command line.
    ::setenv("MYSQL_PWD", env("VELTRANE_TEST_MYSQL_PASSWORD").c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(1);
    execlp("mariadb", "mariadb", "--quick", "-h", server.host.c_str(), "-P", server.port.c_str(), "-u",
           server.user.c_str(), server.database.c_str(), "-e", query.c_str(), static_cast<char*>(nullptr));
    std::perror("mariadb");
    _exit(1);
  };
  return bench::run_select_bench(b, argc, argv);
}

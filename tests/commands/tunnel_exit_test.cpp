// The app's exit with an SSH tunnel open and traffic flowing through it: the
// command bridge (the app's set-up step, commands and exit hooks) opens a
// PostgreSQL connection through the test sshd, a client of this test keeps
// rows streaming through the tunnel's port, and the bridge is told to end.
// Its exit must be clean every time; relay threads still writing through
// libssh2 while the process's exit clean-up took OpenSSL down crashed it in
// some of the runs, so the exit is repeated.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/process/child.hpp"
#include "support/service_env.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::env;

// The next line of the bridge's output, or none at its end.
std::optional<std::string> next(process::LineReader& out) {
  auto line = out.next_line();
  return line ? *line : std::nullopt;
}

json tunnelled_postgres() {
  return {{"type", "postgresql"},
          {"name", "through the bastion"},
          {"database", env("VELTRANE_TEST_PG_DB")},
          {"host", env("VELTRANE_TEST_PG_HOST")},
          {"port", std::stoi(env("VELTRANE_TEST_PG_PORT"))},
          {"user", env("VELTRANE_TEST_PG_USER")},
          {"has_password", false},
          {"sslmode", "require"},
          {"ssh_tunnel_enabled", true},
          {"ssh_host", env("VELTRANE_TEST_SSH_HOST")},
          {"ssh_port", std::stoi(env("VELTRANE_TEST_SSH_PORT"))},
          {"ssh_user", env("VELTRANE_TEST_SSH_USER")},
          {"has_ssh_password", true}};
}

// Streams rows through the tunnel until the connection breaks; counts the
// results that came back whole.
class Traffic {
 public:
  explicit Traffic(uint16_t port)
      : thread_([this, port] {
          const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=" +
                                       env("VELTRANE_TEST_PG_USER") + " dbname=" + env("VELTRANE_TEST_PG_DB") +
                                       " sslmode=require connect_timeout=20";
          PGconn* conn = PQconnectdb(conninfo.c_str());
          while (PQstatus(conn) == CONNECTION_OK) {
            PGresult* r = PQexec(conn, "SELECT string_agg(md5(i::text), ',') FROM generate_series(1, 20000) i");
            const bool whole = PQresultStatus(r) == PGRES_TUPLES_OK;
            PQclear(r);
            if (!whole) break;
            ++results_;
          }
          PQfinish(conn);
        }) {}
  ~Traffic() { thread_.join(); }
  int results() const { return results_; }

 private:
  std::atomic<int> results_{0};
  std::thread thread_;
};

TEST(TunnelExit, TheAppEndsCleanlyWithATunnelCarryingTraffic) {
  const std::string bridge = std::string(VELTRANE_COMMAND_BRIDGE);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    veltrane::testing::TempDir home("tunnel-exit");
    process::Command cmd(bridge);
    cmd.env_clear()
        .env("PATH", "/usr/bin:/bin")
        .env("HOME", home.path().string())
        .env("XDG_DATA_HOME", (home.path() / "data").string())
        .env("XDG_CACHE_HOME", (home.path() / "cache").string())
        .env("XDG_STATE_HOME", (home.path() / "state").string())
        .env("TMPDIR", home.path().string())
        .env("DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS"))
        // The tunnel's port is in its debug record.
        .env("VELTRANE_LOG", "debug")
        .set_stdin(process::Stdio::Piped)
        .set_stdout(process::Stdio::Piped)
        .set_stderr(process::Stdio::Null);
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error().display();
    process::LineReader out(child->stdout_pipe());
    std::optional<std::string> line;
    while ((line = next(out)) && *line != R"({"ready":true})") {
    }
    ASSERT_TRUE(line) << "the bridge ended before it was ready";

    const json connect = {{"id", 1},
                          {"invoke", "connect_with_password"},
                          {"args",
                           {{"connId", "tunnelled"},
                            {"details", tunnelled_postgres()},
                            {"password", nullptr},
                            {"sslpassword", nullptr},
                            {"sshPassword", env("VELTRANE_TEST_SSH_PASSWORD")},
                            {"sshPrivateKeyPassphrase", nullptr},
                            {"operationId", "open"},
                            {"clientId", nullptr}}}};
    ASSERT_TRUE(child->stdin_pipe().write_all(connect.dump() + "\n"));
    const std::regex bound("SSH Tunnel: Bound to local port ([0-9]+)");
    uint16_t port = 0;
    std::optional<json> answer;
    while (!answer && (line = next(out))) {
      std::smatch m;
      if (std::regex_search(*line, m, bound)) port = static_cast<uint16_t>(std::stoi(m[1]));
      if (line->rfind("{\"id\":1,", 0) == 0) answer = json::parse(*line);
    }
    ASSERT_TRUE(answer) << "no answer to the connect";
    ASSERT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
    ASSERT_NE(port, 0) << "no tunnel port in the log";

    {
      Traffic traffic(port);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (traffic.results() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (traffic.results() < 2) (void)child->kill();  // the traffic ends with it
      ASSERT_GE(traffic.results(), 2) << "no traffic came through the tunnel";
      // The end of its input ends the bridge: the window and exit hooks run,
      // then the process exits while rows are still on their way.
      child->stdin_pipe().close();
      while (next(out)) {
      }
      auto status = child->wait_for(std::chrono::seconds(30));
      if (!status || !*status) (void)child->kill();
      ASSERT_TRUE(status && *status) << "the bridge did not end";
      EXPECT_EQ((*status)->to_string(), "exit status: 0");
    }
  }
}

}  // namespace
}  // namespace veltrane

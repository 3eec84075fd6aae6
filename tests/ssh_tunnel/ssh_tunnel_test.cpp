// The tunnel against the test sshd, forwarding to the test PostgreSQL
// server: log-ins, their failures, host keys, traffic, several connections
// at once, cancellation and release.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/log/logger.hpp"
#include "core/runtime/runtime.hpp"
#include "ssh_tunnel/ssh_tunnel.hpp"
#include "support/service_env.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_home.hpp"
#include "support/tunnel_threads.hpp"

using namespace veltrane;
using namespace veltrane::ssh_tunnel;
namespace fs = std::filesystem;

namespace {

using veltrane::testing::env;
using veltrane::testing::env_port;
using veltrane::testing::read_file;

// The tunnels' home for the whole run, removed at its end.
class HomeEnvironment : public veltrane::testing::TunnelHome {
 public:
  HomeEnvironment() : TunnelHome("ssh-tunnel", "tunnel.log") {}
  // The base class's teardown runs first, while home_ is still held; the directory is given up
  // only after that.
  void TearDown() override {
    TunnelHome::TearDown();
    home_.reset();
  }
};

// Registration happens during static initialisation, before the tests are run. gtest takes
// ownership of the environment, so it must not be deleted here; the constant only gives the call a
// place to run.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// The paths are functions and not constants, so that home() is asked while a test runs and not
// during static initialisation.
fs::path log_file() { return HomeEnvironment::home() / "tunnel.log"; }
// The host key test puts a changed key into this file and into the app's own one in turn, and
// expects a refusal from either.
fs::path user_known_hosts() { return HomeEnvironment::home() / ".ssh" / "known_hosts"; }
fs::path app_known_hosts() { return HomeEnvironment::home() / "data" / "io.veltrane" / "known_hosts"; }

// Sets no password and no key, so by itself it serves as the case without a log-in method; the two
// functions below each add one method.
SshTunnelConfig base_config() {
  SshTunnelConfig c;
  c.host = env("VELTRANE_TEST_SSH_HOST");
  c.port = env_port("VELTRANE_TEST_SSH_PORT");
  c.user = env("VELTRANE_TEST_SSH_USER");
  c.remote_host = env("VELTRANE_TEST_PG_HOST");
  c.remote_port = env_port("VELTRANE_TEST_PG_PORT");
  return c;
}

SshTunnelConfig password_config() {
  auto c = base_config();
  c.password = env("VELTRANE_TEST_SSH_PASSWORD");
  return c;
}

SshTunnelConfig key_config() {
  auto c = base_config();
  c.private_key_path = env("VELTRANE_TEST_SSH_KEY");
  c.private_key_passphrase = env("VELTRANE_TEST_SSH_KEY_PASSPHRASE");
  return c;
}

// Runs the asynchronous create to its end on the calling thread. The default token is one that
// nobody else holds, so such a call is never cancelled. The tunnel lives as long as the returned
// pointer or a copy of it.
Result<std::shared_ptr<SshTunnel>> open_tunnel(SshTunnelConfig config,
                                               runtime::CancellationToken token = runtime::CancellationToken()) {
  return runtime::block_on(SshTunnel::create(std::move(config), std::move(token)));
}

// A log-in that unexpectedly succeeds yields a marker text, so the comparison fails readably. The
// tunnel itself is dropped on return.
std::string open_error(SshTunnelConfig config) {
  auto r = open_tunnel(std::move(config));
  return r ? std::string("(tunnel opened)") : r.error().display();
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// libpq hands back a connection object even when connecting failed, so callers must check PQstatus
// before they query. The timeout, in seconds, keeps a stuck relay from hanging the run.
PgConn pg_through(uint16_t port) {
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=" +
                               env("VELTRANE_TEST_PG_USER") + " dbname=" + env("VELTRANE_TEST_PG_DB") +
                               " sslmode=require connect_timeout=20";
  return PgConn(PQconnectdb(conninfo.c_str()), PQfinish);
}

// The single value of a one-row query, or the server's error text.
std::string query_value(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), PQclear);
  // The error is returned as the value, so a failed query shows up in the caller's comparison
  // together with its reason.
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return std::string("error: ") + PQerrorMessage(conn);
  // The text belongs to the result; it is copied into the returned string before PQclear frees it.
  return PQgetvalue(res.get(), 0, 0);
}

// Tells only whether something listens: the kernel completes the connection for a listening
// socket, so true does not mean that the relay works.
bool port_accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}


}  // namespace

TEST(SshTunnel, EveryLogInCarriesPostgresTraffic) {
  // A copy of the key under the home directory, named with "~/".
  fs::copy_file(env("VELTRANE_TEST_SSH_KEY"), HomeEnvironment::home() / ".ssh" / "id_test",
                fs::copy_options::overwrite_existing);
  auto tilde_key = key_config();
  tilde_key.private_key_path = "~/.ssh/id_test";
  auto key_wins = key_config();
  key_wins.password = "not the password";  // never tried: the key goes first

  const struct {
    const char* name;
    SshTunnelConfig config;
  } cases[] = {
      {"password", password_config()},
      {"ed25519 key with passphrase", key_config()},
      {"key path under ~/", tilde_key},
      {"key and a wrong password", key_wins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = open_tunnel(c.config);
    // ASSERT and not EXPECT, because the next lines dereference the tunnel.
    ASSERT_TRUE(tunnel) << tunnel.error().display();
    ASSERT_GT((*tunnel)->local_port(), 0);
    auto conn = pg_through((*tunnel)->local_port());
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(query_value(conn.get(), "select 40 + 2"), "42");
    // Blocks far larger than one relay turn, both ways, whole and in order.
    std::string sent;
    // The text is "0,1,2," and so on. The numbers up to 9999 take 20 + 270 + 3600 + 45000 = 48890
    // bytes, and 25185 five-digit ones at 6 bytes each bring it to exactly 200000, ending with
    // "35184,".
    for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ",";
    // Upload direction: the server counts what reached it, so a lost or doubled block changes the
    // length.
    EXPECT_EQ(query_value(conn.get(), "select length('" + sent + "')"), std::to_string(sent.size()));
    // Download direction: the server builds the same sequence up to 40000, which is past 35184,
    // and its start must match byte for byte. This catches reordered blocks, which a length alone
    // would miss.
    EXPECT_EQ(query_value(conn.get(), "select string_agg(i::text, ',') || ',' from generate_series(0, 40000) i")
                  .substr(0, sent.size()),
              sent);
  }
}

TEST(SshTunnel, LogInFailuresSayWhatWentWrong) {
  const std::string user = env("VELTRANE_TEST_SSH_USER");
  auto wrong_password = password_config();
  wrong_password.password = "wrong";
  auto wrong_passphrase = key_config();
  wrong_passphrase.private_key_passphrase = "wrong";
  auto missing_key = base_config();
  missing_key.private_key_path = "~/.ssh/missing";
  auto no_method = base_config();
  auto refused = password_config();
  // A loopback port on which nothing is expected to listen, so the connection is refused at once;
  // 111 in the expected text is Linux's ECONNREFUSED.
  refused.host = "127.0.0.1";
  refused.port = 1;

  const struct {
    const char* name;
    SshTunnelConfig config;
    std::string expected;
  } cases[] = {
      {"wrong password", wrong_password, "SSH password authentication failed: Wrong password for user '" + user + "'"},
      {"wrong passphrase", wrong_passphrase,
       "SSH key authentication failed: Wrong passphrase for private key '" + env("VELTRANE_TEST_SSH_KEY") + "'"},
      {"missing key file, path shown as entered", missing_key,
       "SSH key authentication failed: Unable to extract public key from '~/.ssh/missing'. Ensure the private key "
       "path and passphrase are correct."},
      {"no method", no_method, "No SSH authentication method provided (password or private key required)"},
      {"server refuses the connection", refused,
       "Failed to connect to SSH server 127.0.0.1:1: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so any change of wording in the tunnel has to be made here
    // too.
    EXPECT_EQ(open_error(c.config), c.expected);
  }

  auto unknown = password_config();
  // The .invalid domain is reserved and never resolves. Only the start of the message is compared,
  // as the resolver's own text after it depends on the system.
  unknown.host = "no-such-host.invalid";
  EXPECT_EQ(open_error(unknown).rfind("Failed to resolve SSH server address no-such-host.invalid:", 0), 0u)
      << open_error(unknown);
}

// Opens a tunnel itself before reading the recorded key, so it also works when run alone.
TEST(SshTunnel, HostKeysAreTrustedOnFirstUseAndChangesRefused) {
  // The first log-in of the run recorded the server's key in the app's file.
  ASSERT_TRUE(open_tunnel(password_config()));
  const std::string known_key = env("VELTRANE_TEST_SSH_HOST_KEY");
  // The known_hosts form for a host on a non-default port is "[host]:port".
  const std::string entry = "[" + env("VELTRANE_TEST_SSH_HOST") + "]:" + env("VELTRANE_TEST_SSH_PORT");
  const std::string recorded = read_file(app_known_hosts());
  EXPECT_NE(recorded.find(entry + " " + known_key), std::string::npos) << recorded;

  // Another key of the same type under the same name, in either file.
  std::string other_key = known_key;
  // Swaps one character near the end: an 'A' becomes 'B', anything else becomes 'A', so the result
  // always differs. Length and key type at the front stay as they were, which makes this a changed
  // key and not one of another type. The variable must end with the key itself, without a trailing
  // comment.
  other_key[other_key.size() - 10] = other_key[other_key.size() - 10] == 'A' ? 'B' : 'A';
  const std::string changed = entry + " " + other_key + "\n";
  for (const auto& file : {user_known_hosts(), app_known_hosts()}) {
    SCOPED_TRACE(file.filename().string() + " in " + file.parent_path().string());
    // Kept so that each round changes one file only. The ofstream blocks below replace the whole
    // content, and their braces close the stream so the text is on disk before the next log-in
    // reads it.
    const std::string before = read_file(file);
    { std::ofstream(file) << changed; }
    EXPECT_EQ(open_error(password_config()),
              "SSH host key verification failed: the host key of " + env("VELTRANE_TEST_SSH_HOST") + ":" +
                  env("VELTRANE_TEST_SSH_PORT") +
                  " differs from the one recorded. The server's key may have changed, or someone may be "
                  "intercepting the connection.");
    { std::ofstream(file) << before; }
  }
  // With both files restored the log-in works again, so the refusals came from the changed entries
  // and left nothing behind.
  EXPECT_TRUE(open_tunnel(password_config()));
}

TEST(SshTunnel, SeveralConnectionsAtOnceAndRelease) {
  auto tunnel = open_tunnel(password_config());
  ASSERT_TRUE(tunnel) << tunnel.error().display();
  const uint16_t port = (*tunnel)->local_port();

  std::vector<PgConn> conns;
  std::vector<std::thread> openers;
  conns.reserve(3);
  // The slots exist before the threads start, so each thread assigns its own element and the
  // vector never moves. They are added one by one because a unique_ptr with a function pointer as
  // deleter has no default constructor, which resize would need.
  for (int i = 0; i < 3; ++i) conns.emplace_back(nullptr, PQfinish);
  // The index is captured by value, since the loop variable changes while the threads run.
  for (int i = 0; i < 3; ++i) openers.emplace_back([&, i] { conns[i] = pg_through(port); });
  for (auto& t : openers) t.join();
  for (auto& c : conns) ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  std::vector<std::string> pids;
  // PostgreSQL serves each connection with its own process, so different ids show that the local
  // connections were not merged into one session.
  for (auto& c : conns) pids.push_back(query_value(c.get(), "select pg_backend_pid()"));
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);

  conns[0].reset();  // closing one leaves the others working
  EXPECT_EQ(query_value(conns[1].get(), "select 1 + 1"), "2");
  EXPECT_EQ(query_value(conns[2].get(), "select 2 + 2"), "4");

  // Dropping the last holder stops the listener; the open connections run on.
  tunnel = Error::generic("released");
  // Storing an error in the Result destroyed its shared pointer. The listener closes in its own
  // time, so the port is polled 40 times at 50 ms, 2 s in all.
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    refused = !port_accepts(port);
  }
  EXPECT_TRUE(refused) << "the port still accepts 2 s after the release";
  // Connections 1 and 2 still carry queries after the release, so their relays must not depend on
  // the tunnel object.
  EXPECT_EQ(query_value(conns[1].get(), "select 3 + 3"), "6");
  EXPECT_EQ(query_value(conns[2].get(), "select 4 + 4"), "8");
}

TEST(SshTunnel, CancellationAnswersAtOnce) {
  runtime::CancellationToken fired;
  // Cancelled before create is called, so the answer must come from the token, although the
  // configuration itself is valid.
  fired.cancel();
  auto before = open_tunnel(password_config(), fired);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "operation_cancelled_by_user");

  // A server that accepts but never speaks keeps the log-in test waiting.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept call is needed: the kernel completes connections into the backlog, and the client
  // then waits for a server greeting that never comes.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // Based on the password configuration, so the attempt is not turned down for lacking a log-in
  // method before it connects.
  auto config = password_config();
  config.host = "127.0.0.1";
  config.port = ntohs(a.sin_port);

  runtime::CancellationToken token;
  // The thread cancels its own copy of the token, so the test relies on copies sharing one state.
  // The 300 ms give the log-in time to reach its wait on the silent server.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto during = open_tunnel(config, token);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().display(), "operation_cancelled_by_user");
  // Far above the 300 ms delay, to allow for a slow machine, yet low enough to catch a log-in that
  // waits for a network timeout.
  EXPECT_LT(waited, std::chrono::seconds(5));
  ::close(silent);  // the abandoned log-in test now fails on its own
}

TEST(SshTunnel, LogsTheRelayAndNoSecret) {
  // Each round ends by destroying conn before tunnel, in reverse order of declaration. The client
  // therefore closes its connection first and the release follows, which produces the closing and
  // shutdown records expected below.
  for (auto config : {password_config(), key_config()}) {
    auto tunnel = open_tunnel(config);
    ASSERT_TRUE(tunnel) << tunnel.error().display();
    auto conn = pg_through((*tunnel)->local_port());
    EXPECT_EQ(query_value(conn.get(), "select 5 * 5"), "25");
  }
  const char* expected[] = {
      "SSH Tunnel: Testing SSH connection to", "SSH Tunnel: SSH authentication test successful",
      "SSH Tunnel: Bound to local port", "SSH Tunnel: Accepted local connection",
      "SSH Tunnel: Authenticating user", "SSH Tunnel: Channel established, starting data transfer",
      "SSH Tunnel: Local connection closed", "SSH Tunnel: Connection closed", "SSH Tunnel: Shutting down",
      "SSH Tunnel: Shutdown requested",
  };
  // Relay threads write their last records after the client has gone.
  std::string text;
  // Waits at most 40 times 100 ms, 4 s, and stops early once both closing records are there. If
  // they never come, the checks below report the missing lines.
  for (int i = 0; i < 40; ++i) {
    text = read_file(log_file());
    if (text.find("SSH Tunnel: Shutdown requested") != std::string::npos &&
        text.find("SSH Tunnel: Connection closed") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // EXPECT lets the loop go on, so one run names all the missing records.
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("[veltrane::ssh_tunnel][DEBUG]"), std::string::npos);
  // Both kinds of log-in ran above, so each secret had its chance to reach the log. The variables
  // must not be empty, because an empty string is found in any text.
  EXPECT_EQ(text.find(env("VELTRANE_TEST_SSH_PASSWORD")), std::string::npos);
  EXPECT_EQ(text.find(env("VELTRANE_TEST_SSH_KEY_PASSPHRASE")), std::string::npos);
}

TEST(SshTunnel, TheServerClosingItsSideEndsTheRelay) {
  auto tunnel = open_tunnel(password_config());
  ASSERT_TRUE(tunnel) << tunnel.error().display();
  // A start-up packet with protocol version 0.0: the server answers with an
  // error and closes, while this client keeps its side open.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*tunnel)->local_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The first four bytes are the packet's length in network byte order, 8, which counts itself;
  // the last four are the version.
  const unsigned char startup[8] = {0, 0, 0, 8, 0, 0, 0, 0};
  ASSERT_EQ(::send(fd, startup, sizeof startup, 0), 8);
  // Ten seconds for each recv. A timeout ends the loop with -1 and an orderly close with 0, so the
  // check on n tells a relay that hangs from one that closes.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the relay did not close the client's side";
  // Stops the test before reply[0] is read from an empty string.
  ASSERT_FALSE(reply.empty());
  // 'E' is the type byte of PostgreSQL's error message. It shows that the relay delivers the
  // server's last bytes before it closes the client's side.
  EXPECT_EQ(reply[0], 'E');  // the server's error message came through first
  ::close(fd);

  std::string text;
  // The relay may write its records after the client has seen the close, so the log is polled for
  // up to 4 s.
  for (int i = 0; i < 40; ++i) {
    text = read_file(log_file());
    if (text.find("SSH Tunnel: Connection closed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Either record will do: both say that the far side ended the connection.
  EXPECT_TRUE(text.find("SSH Tunnel: Remote connection closed") != std::string::npos ||
              text.find("SSH Tunnel: Channel EOF") != std::string::npos)
      << text;
}

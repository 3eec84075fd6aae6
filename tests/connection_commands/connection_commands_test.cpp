// The connection commands end to end over DbState with the test services:
// PostgreSQL directly and through the real sshd (password, ed25519 key with
// and without passphrase, log-in and host-key failures, tunnel reuse and
// replacement), SQLite, DuckDB in the Python worker, chDB in kestrun, the
// secret codes, cancellation that leaves nothing behind, and the commands
// that close clients and tunnels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.hpp"
#include "database/chdb_client.hpp"
#include "database/duckdb_client.hpp"
#include "db/connection_commands.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/child_processes.hpp"
#include "support/service_env.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_home.hpp"
#include "support/tunnel_threads.hpp"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using database::ConnectDetailsLoad;
using database::ConnectDetailsLoadFile;
using database::Passwords;
using database::DbConnectDetailsCreate;
using database::DbConnectDetailsLoad;
using testing::env;
using testing::env_port;
using testing::outcome_text;
using testing::read_file;
using testing::run;
using Cell = std::optional<std::string>;
using Load = decltype(DbConnectDetailsLoad::value);
using Create = decltype(DbConnectDetailsCreate::value);

// The tunnels' home and debug log, and the Python worker for DuckDB.
class Environment : public testing::TunnelHome {
 public:
  // The second argument names the log file that log_path reads back; change the two together, or
  // the log checks read a file that nobody writes.
  Environment() : TunnelHome("connection-commands", "commands.log") {}
  void SetUp() override {
    TunnelHome::SetUp();
    python_manager::PythonManager::Options options;
    // The program is handed over as a function giving a Result, so a lookup could fail; here it
    // has a fixed answer, the executable in the built bundle under VELTRANE_BUNDLE_DIR.
    options.program = [] {
      return Result<std::string>(std::string(VELTRANE_BUNDLE_DIR) + "/resources/veltrane_python_bin/main");
    };
    // Never destroyed: detached disconnects may still reach it at exit.
    database::set_duckdb_worker(new database::DuckdbWorker(options));
  }
  static fs::path log_path() { return home() / "commands.log"; }
};

// The variable exists for its initialiser: it registers the environment before main runs, as
// googletest needs for SetUp to come before the first test. Googletest takes ownership of the
// object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The base for most cases: each call builds a new value, so a test can change one field without
// touching another's details. No password flag is set, and the tests connect with these details
// without giving a database password.
ConnectDetailsLoad pg_load() {
  ConnectDetailsLoad d;
  d.name = "pg";
  d.database = env("VELTRANE_TEST_PG_DB");
  d.host = env("VELTRANE_TEST_PG_HOST");
  d.port = env_port("VELTRANE_TEST_PG_PORT");
  d.user = env("VELTRANE_TEST_PG_USER");
  d.sslmode = "require";
  return d;
}

// Takes the details by value and returns the changed copy. It says where the SSH server is but not
// how to log in: the password travels separately in Passwords, and with_key adds a key path on
// top.
ConnectDetailsLoad tunnelled(ConnectDetailsLoad d) {
  d.ssh_tunnel_enabled = true;
  d.ssh_host = env("VELTRANE_TEST_SSH_HOST");
  d.ssh_port = env_port("VELTRANE_TEST_SSH_PORT");
  d.ssh_user = env("VELTRANE_TEST_SSH_USER");
  return d;
}

// The path is stored as given, so it may start with "~", as in the log-in with the key without a
// passphrase.
ConnectDetailsLoad with_key(ConnectDetailsLoad d, std::string key_path) {
  d = tunnelled(std::move(d));
  d.ssh_private_key_path = std::move(key_path);
  return d;
}

// Unlike pg_load this sets has_password: the server wants a password, and the tests pass it beside
// the details in Passwords.
ConnectDetailsLoad mysql_load() {
  ConnectDetailsLoad d;
  d.name = "my";
  d.database = env("VELTRANE_TEST_MYSQL_DB");
  d.host = env("VELTRANE_TEST_MYSQL_HOST");
  d.port = env_port("VELTRANE_TEST_MYSQL_PORT");
  d.user = env("VELTRANE_TEST_MYSQL_USER");
  d.has_password = true;
  return d;
}

// The alternative is chosen by index because MySQL and PostgreSQL are both built from a
// ConnectDetailsLoad; the index is what tells the two kinds apart.
DbConnectDetailsLoad mysql(ConnectDetailsLoad d) {
  return {Load(std::in_place_index<database::kMysql>, std::move(d))};
}

DbConnectDetailsLoad pg(ConnectDetailsLoad d) { return {Load(std::in_place_index<database::kPostgresql>, std::move(d))}; }
// Builds the details for an engine that lives in a path: a file for SQLite and DuckDB, a folder
// for chDB. The name is the same "f" for each, since the tests tell connections apart by their
// connection id.
DbConnectDetailsLoad file_kind(size_t kind, const std::string& path) {
  ConnectDetailsLoadFile d{"f", path, false};
  switch (kind) {
    case database::kSqlite: return {Load(std::in_place_index<database::kSqlite>, d)};
    case database::kDuckdb: return {Load(std::in_place_index<database::kDuckdb>, d)};
    // Any other index ends up here too, so passing kPostgresql, say, would quietly give chDB
    // details; call this with the three file kinds.
    default: return {Load(std::in_place_index<database::kChdb>, d)};
  }
}

// Fills in the SSH password alone. A server that also wants a database password needs that field
// set on the result, as the MySQL tunnel test does.
Passwords ssh_password() {
  Passwords s;
  s.ssh_password = env("VELTRANE_TEST_SSH_PASSWORD");
  return s;
}

Passwords passphrase(std::string text) {
  Passwords s;
  s.ssh_private_key_passphrase = std::move(text);
  return s;
}

// A listening socket that accepts and never speaks: a log-in or a connect
// to it waits until the socket is closed.
class SilentServer {
 public:
  // The port in the address stays zero, so the kernel picks a free one and parallel runs do not
  // collide; getsockname then reads back which port it was.
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No accept call is needed: the kernel completes the TCP handshake for connections waiting in
    // the backlog. A client therefore connects at once and then waits for bytes that never come.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order; the connect details want the plain number.
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(); }
  // May be called more than once. Resetting fd_ to -1 keeps the destructor from closing the
  // descriptor again after a test has closed it by hand, when the number might already belong to
  // another file.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The session's store with every write held at a gate until the test opens
// it, so that a cancel lands while a write is under way.
class GatedStore final : public secrets::SecretsStore {
 public:
  // Shares the real store instead of copying it, so a test can look at the result through its own
  // pointer without passing the gate.
  explicit GatedStore(std::shared_ptr<secrets::SecretsStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> get(const secrets::SecretEntry& e) override { return inner_->get(e); }
  // A removal is not held at the gate; it goes straight to the inner store.
  Result<bool> remove(const secrets::SecretEntry& e) override {
    auto removed = inner_->remove(e);
    after_write();
    return removed;
  }
  // Call this before cancelling: it returns once a set has reached the gate, which is the moment
  // the test wants the cancel to land. The 20 second limit turns a command that never writes into
  // a failure instead of a hang.
  void wait_until_writing() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return writing_; })) << "no write came";
  }
  // The gate stays open from here on, so later sets pass without stopping.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until the abandoned write has put back what the store held (one more
  // set or a removal after the gated write), so that it cannot land on the
  // next case's item.
  void wait_until_put_back() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return put_back_; }))
        << "the write was not put back";
  }

 private:
  void after_write() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wrote_) return;
    put_back_ = true;
    changed_.notify_all();
  }
  Result<void> do_set(const secrets::SecretEntry& e, std::string_view secret) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      writing_ = true;
      changed_.notify_all();
      // The wait gives up the mutex while it blocks, so that open can take it and set the flag.
      // The predicate also covers a gate opened before the write arrived, which then does not
      // wait.
      changed_.wait(lock, [this] { return open_; });
    }
    after_write();
    auto set = inner_->set(e, secret);
    std::lock_guard<std::mutex> lock(mutex_);
    wrote_ = true;
    return set;
  }

  std::shared_ptr<secrets::SecretsStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // These flags are guarded by mutex_ and go from false to true but never back, so one GatedStore
  // serves one command. The cancel test makes a new one for each of its cases.
  bool writing_ = false;
  bool open_ = false;
  bool wrote_ = false;
  bool put_back_ = false;
};

// Tests compare this count with one taken earlier instead of expecting a fixed number, because
// workers of other connections may be running in the same process.
int live_children(const std::string& program) { return static_cast<int>(testing::child_pids(program).size()); }

class ConnectionCommands : public ::testing::Test {
 protected:
  // Each test gets its own application database in its own temp folder, so nothing saved by one
  // test is seen by the next.
  ConnectionCommands() {
    auto app_db = database::SqliteClient::connect((dir.path() / "app.db").string(), std::nullopt);
    state = testing::make_state(std::make_shared<runtime::AsyncMutex<database::SqliteClient>>(std::move(*app_db)));
  }

  // Hands the secrets straight to the command, without the store, and waits for the outcome: "ok"
  // or the error's text. The operation id can stay the same between calls because each call ends
  // before the next one starts; a connect running in the background needs an id of its own.
  std::string connect_with(const std::string& conn_id, DbConnectDetailsLoad details, Passwords secrets = {},
                           Cell client_id = std::nullopt, const std::string& op = "op") {
    return outcome_text(
        run(db::connect_with_password(state, conn_id, std::move(details), std::move(secrets), op, client_id)));
  }
  // The way a saved connection is opened: no secrets are passed, the command gets the store to
  // look them up in, and a flagged secret it cannot find is answered with a code. The xml argument
  // carries a chDB named collections document.
  std::string connect(const std::string& conn_id, DbConnectDetailsLoad details, Cell xml = std::nullopt,
                      Cell client_id = std::nullopt) {
    return outcome_text(run(db::connect(state, store, conn_id, std::move(details), xml, "op", client_id)));
  }
  // The single cell of a one-row query, or the error's text.
  std::string value(const std::string& conn_id, const std::string& sql, Cell client_id = std::nullopt) {
    // Errors come back as plain text in the same string as a value, so a test can compare either
    // with one EXPECT_EQ. The cost is that a mistyped query shows up as a mismatch that contains
    // the database's message.
    auto r = run(db::select_internal(state, conn_id, sql, {}, "q", client_id));
    if (!r) return r.error().display();
    if (r->rows.size() != 1 || r->rows[0].size() != 1) return "(not one cell)";
    // A row maps column names to optional texts; the name is ignored, and a database NULL reads
    // the same as the text "NULL".
    return r->rows[0].begin()->second.value_or("NULL");
  }
  // The look-up goes by connection id without a client id, since clients of one connection share
  // the tunnel. The result is null when none is registered, and comparing two handles tells
  // whether a tunnel was reused or replaced.
  database::SshTunnelHandle tunnel(const std::string& conn_id) {
    return state.connection_manager->blocking_write()->ssh_tunnel(conn_id);
  }
  // The look-up wants the exact pair: a connection opened just under client "c" does not count as
  // open when asked for without a client id.
  bool open(const std::string& conn_id, Cell client_id = std::nullopt) {
    return state.connection_manager->blocking_write()->contains(database::ConnectionKey{conn_id, client_id});
  }

  // The store talks to the Secret Service over this bus. A fatal failure in SetUp makes googletest
  // skip the test's body, so a missing bus gives one clear message instead of a row of store
  // errors.
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "the test services' session bus is required (source their env file)";
  }
  // Runs after a failed assertion as well, so a broken test does not leave its items in the
  // session's keyring, which outlives the process.
  void TearDown() override {
    for (const auto& id : saved) database::delete_passwords(*store, id);
  }
  // A connection id of this process, its secrets removed after the test.
  std::string saved_id(const std::string& name) {
    // The keyring is shared by the whole session; the process id keeps two test programs running
    // side by side from overwriting each other's items. For process 4711, "failing" becomes
    // "failing-4711".
    saved.push_back(name + "-" + std::to_string(::getpid()));
    return saved.back();
  }

  // Declared before state so that it is destroyed after it: the clients in the state have files
  // open in this folder.
  veltrane::testing::TempDir dir;
  db::DbState state;
  // The session's Secret Service, as in the app.
  std::shared_ptr<secrets::SecretsStore> store = secrets::secret_service_store();
  std::vector<std::string> saved;
};

// Runs one server through four ways in: directly, by SSH password, by a key with a passphrase and
// by a key without. It then checks that log-ins that fail register neither a client nor a tunnel.
TEST_F(ConnectionCommands, PostgresDirectAndThroughEveryTunnelLogIn) {
  EXPECT_EQ(connect_with("direct", pg(pg_load())), "ok");
  EXPECT_EQ(value("direct", "SELECT 40 + 2"), "42");
  EXPECT_EQ(tunnel("direct"), nullptr);

  // The same key without its passphrase, for the log-in without one.
  const fs::path plain_key = Environment::home() / ".ssh" / "id_plain";
  // The change below rewrites the key file in place, so it works on a copy and leaves the
  // services' own key encrypted. Overwriting lets the test be repeated in the same home.
  fs::copy_file(env("VELTRANE_TEST_SSH_KEY"), plain_key, fs::copy_options::overwrite_existing);
  // With -p ssh-keygen changes the passphrase, from the one after -P to the empty one after -N.
  // The old passphrase stands in single quotes for the shell, so it must not contain one itself.
  const std::string strip = "ssh-keygen -q -p -P '" + env("VELTRANE_TEST_SSH_KEY_PASSPHRASE") + "' -N '' -f " +
                            plain_key.string() + " >/dev/null";
  ASSERT_EQ(std::system(strip.c_str()), 0);

  const struct {
    const char* name;
    ConnectDetailsLoad details;
    Passwords secrets;
  } cases[] = {
      {"password", tunnelled(pg_load()), ssh_password()},
      {"key with passphrase", with_key(pg_load(), env("VELTRANE_TEST_SSH_KEY")),
       passphrase(env("VELTRANE_TEST_SSH_KEY_PASSPHRASE"))},
      {"key without passphrase", with_key(pg_load(), "~/.ssh/id_plain"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name doubles as its connection id, so each log-in gets a tunnel of its own and
    // none is reused from the case before.
    EXPECT_EQ(connect_with(c.name, pg(c.details), c.secrets), "ok");
    ASSERT_NE(tunnel(c.name), nullptr);
    // The server reports the port on its own side of the connection. Through a tunnel that is
    // still PostgreSQL's port and not the local one the client dialled, which shows that the bytes
    // reached the real server.
    EXPECT_EQ(value(c.name, "SELECT inet_server_port()::text"), env("VELTRANE_TEST_PG_PORT"));
    EXPECT_EQ(value(c.name, "SELECT 6 * 7"), "42");
  }

  EXPECT_EQ(connect_with("wrong", pg(with_key(pg_load(), env("VELTRANE_TEST_SSH_KEY"))), passphrase("wrong")),
            "SSH key authentication failed: Wrong passphrase for private key '" + env("VELTRANE_TEST_SSH_KEY") + "'");
  EXPECT_FALSE(open("wrong"));
  EXPECT_EQ(tunnel("wrong"), nullptr);

  // With both host and user missing the answer names the host, so this also pins the order of the
  // two checks; the next case has a host and gets as far as the user.
  auto no_host = tunnelled(pg_load());
  no_host.ssh_host.reset();
  no_host.ssh_user.reset();
  EXPECT_EQ(connect_with("no-host", pg(no_host), ssh_password()), "SSH host is required when tunnel is enabled");
  auto no_user = tunnelled(pg_load());
  no_user.ssh_user.reset();
  EXPECT_EQ(connect_with("no-user", pg(no_user), ssh_password()), "SSH user is required when tunnel is enabled");

  // No secret of any connect reached the log.
  const std::string log = read_file(Environment::log_path());
  // Finding this line first shows that the log is being written and read from the right place;
  // without it, the searches for secrets below would also pass on an empty file.
  EXPECT_NE(log.find("SSH tunnel created successfully on local port"), std::string::npos);
  for (const auto& secret : {env("VELTRANE_TEST_SSH_PASSWORD"), env("VELTRANE_TEST_SSH_KEY_PASSPHRASE")}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST_F(ConnectionCommands, MysqlDirectAndThroughATunnel) {
  Passwords with_password;
  with_password.password = env("VELTRANE_TEST_MYSQL_PASSWORD");
  EXPECT_EQ(connect_with("my-direct", mysql(mysql_load()), with_password), "ok");
  EXPECT_EQ(value("my-direct", "SELECT @@port AS p"), env("VELTRANE_TEST_MYSQL_PORT"));
  EXPECT_EQ(tunnel("my-direct"), nullptr);

  // Two log-ins need two secrets in one Passwords: the SSH password opens the tunnel and the
  // database password is for MySQL behind it.
  auto tunnelled_secrets = ssh_password();
  tunnelled_secrets.password = with_password.password;
  EXPECT_EQ(connect_with("my-tunnel", mysql(tunnelled(mysql_load())), tunnelled_secrets), "ok");
  ASSERT_NE(tunnel("my-tunnel"), nullptr);
  EXPECT_EQ(value("my-tunnel", "SELECT 6 * 7 AS v"), "42");

  Passwords wrong;
  wrong.password = "not-the-password";
  const auto refused = connect_with("my-wrong", mysql(mysql_load()), wrong);
  // Looks for MySQL's phrase inside the answer, because the full message also names the user and
  // the host the server saw.
  EXPECT_NE(refused.find("Access denied"), std::string::npos) << refused;
  EXPECT_FALSE(open("my-wrong"));
  EXPECT_EQ(read_file(Environment::log_path()).find(*with_password.password), std::string::npos);
}

// The main connection killed from a second session, during a query and while
// idle: the driver's texts for it ("Lost connection to server during query",
// "Server has gone away") are answered "connection lost", and the connect the
// page then makes serves the next query.
TEST_F(ConnectionCommands, AKilledMysqlConnectionIsALostConnectionUntilTheNextConnect) {
  // The killing is done over a second connection, "my-admin", which stays usable while "my-killed"
  // is cut off and opened again in both rounds.
  Passwords with_password;
  with_password.password = env("VELTRANE_TEST_MYSQL_PASSWORD");
  ASSERT_EQ(connect_with("my-admin", mysql(mysql_load()), with_password), "ok");
  auto kill = [&](const std::string& id) {
    return outcome_text(run(db::execute_batch(state, "my-admin", "KILL CONNECTION " + id, "kill", std::nullopt)));
  };
  for (const bool during_query : {true, false}) {
    SCOPED_TRACE(during_query ? "during a query" : "while idle");
    ASSERT_EQ(connect_with("my-killed", mysql(mysql_load()), with_password), "ok");
    // The server's own id for this session: it is what KILL needs, and it later shows whether the
    // reconnect made a new session.
    const std::string id = value("my-killed", "SELECT CONNECTION_ID() AS id");
    if (during_query) {
      auto running = testing::start(db::select_internal(state, "my-killed", "SELECT SLEEP(30) AS s", {}, "long",
                                                        std::nullopt));
      testing::wait_registered(state, "long");
      // Registration shows that the command has started, not that the server has the statement;
      // the pause gives it time to arrive. The 30 second sleep leaves ample room for the kill to
      // land inside the query.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(kill(id), "ok");
      EXPECT_EQ(running.get(), "connection lost");
    } else {
      ASSERT_EQ(kill(id), "ok");
      // An idle client does not notice the kill by itself, so the loss shows at the next
      // statement.
      EXPECT_EQ(value("my-killed", "SELECT 1 AS one"), "connection lost");
    }
    ASSERT_EQ(connect_with("my-killed", mysql(mysql_load()), with_password), "ok");
    // A different id proves that the connect replaced the dead session.
    EXPECT_NE(value("my-killed", "SELECT CONNECTION_ID() AS id"), id);
  }
}

TEST_F(ConnectionCommands, AChangedHostKeyIsRefused) {
  // This connect with the untouched file must work, so that the refusal below can be put down to
  // the changed key and not to the server or the password.
  ASSERT_EQ(connect_with("first", pg(tunnelled(pg_load())), ssh_password()), "ok");
  const fs::path known = Environment::home() / "data" / "io.veltrane" / "known_hosts";
  const std::string before = read_file(known);
  const std::string entry = "[" + env("VELTRANE_TEST_SSH_HOST") + "]:" + env("VELTRANE_TEST_SSH_PORT");
  std::string other_key = env("VELTRANE_TEST_SSH_HOST_KEY");
  // Swaps one character near the end, with A becoming B and anything else becoming A, so the
  // result is sure to differ while the length and the key type at the front stay the same.
  other_key[other_key.size() - 10] = other_key[other_key.size() - 10] == 'A' ? 'B' : 'A';
  { std::ofstream(known) << entry << " " << other_key << "\n"; }
  // The file is written inside a block of its own so that the stream is closed, and its text
  // flushed, before this connect reads it. The old contents go back before the checks, since later
  // tests log in to the same server.
  const std::string refused = connect_with("changed", pg(tunnelled(pg_load())), ssh_password());
  { std::ofstream(known) << before; }
  // Searching backwards from position 0 can match at the start alone, which makes this a test for
  // the prefix; the rest of the message depends on the host.
  EXPECT_EQ(refused.rfind("SSH host key verification failed: the host key of ", 0), 0u) << refused;
  EXPECT_FALSE(open("changed"));
  EXPECT_EQ(tunnel("changed"), nullptr);
}

// Follows one tunnel through the lives of four clients: c1 opens it, c2 and c4 join it, c3 fails
// behind it, and it must go exactly when the last registered client does.
TEST_F(ConnectionCommands, ClientsShareTheTunnelUntilTheLastGoes) {
  const auto details = pg(tunnelled(pg_load()));
  ASSERT_EQ(connect_with("shared", details, ssh_password(), Cell("c1")), "ok");
  const auto first = tunnel("shared");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(connect_with("shared", details, ssh_password(), Cell("c2")), "ok");
  EXPECT_EQ(tunnel("shared"), first);
  // The log line carries the port, so it ties the reuse to this very tunnel and not to one that
  // another test left in the same log.
  EXPECT_NE(read_file(Environment::log_path()).find("Reusing existing SSH tunnel on local port " +
                                                   std::to_string(first->local_port())),
            std::string::npos);
  // Details that lost their SSH host and user still reach the server
  // through the registered tunnel.
  auto no_ssh_settings = tunnelled(pg_load());
  no_ssh_settings.ssh_host.reset();
  no_ssh_settings.ssh_user.reset();
  ASSERT_EQ(connect_with("shared", pg(no_ssh_settings), {}, Cell("c4")), "ok");
  EXPECT_EQ(tunnel("shared"), first);
  EXPECT_EQ(value("shared", "SELECT inet_server_port()::text", Cell("c4")), env("VELTRANE_TEST_PG_PORT"));
  // Closed here so that c1 and c2 are the clients left for the count at the end.
  ASSERT_TRUE(run(db::disconnect(state, "shared", Cell("c4"))));

  // A database failure through the tunnel leaves it registered for the next try.
  auto wrong_db = tunnelled(pg_load());
  wrong_db.database = "veltrane_no_such_database";
  const std::string failed = connect_with("shared", pg(wrong_db), ssh_password(), Cell("c3"));
  // The answer comes from PostgreSQL and names the missing database, which shows that the tunnel
  // itself worked and that the failure lay behind it.
  EXPECT_NE(failed.find("veltrane_no_such_database"), std::string::npos) << failed;
  EXPECT_EQ(tunnel("shared"), first);

  // With c1 gone, c2 still holds the tunnel; with c2 gone as well, the entry must vanish, even
  // though this test still has a handle in first.
  ASSERT_TRUE(run(db::disconnect(state, "shared", Cell("c1"))));
  EXPECT_EQ(tunnel("shared"), first);
  EXPECT_EQ(value("shared", "SELECT 1", Cell("c2")), "1");
  ASSERT_TRUE(run(db::disconnect(state, "shared", Cell("c2"))));
  EXPECT_EQ(tunnel("shared"), nullptr);
  // Disconnecting what was never open succeeds.
  EXPECT_EQ(outcome_text(run(db::disconnect(state, "never", std::nullopt))), "ok");
}

TEST_F(ConnectionCommands, ATunnelWhoseSettingsChangedIsReplaced) {
  ASSERT_EQ(connect_with("moved", pg(tunnelled(pg_load())), ssh_password(), Cell("a")), "ok");
  // Keeping this handle lets the test compare the old tunnel with the new one after it has been
  // replaced in the manager.
  const auto old = tunnel("moved");
  ASSERT_NE(old, nullptr);
  // Now by key: a new tunnel carries the new client; the old client keeps its own.
  ASSERT_EQ(connect_with("moved", pg(with_key(pg_load(), env("VELTRANE_TEST_SSH_KEY"))),
                         passphrase(env("VELTRANE_TEST_SSH_KEY_PASSPHRASE")), Cell("b")),
            "ok");
  const auto replaced = tunnel("moved");
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(replaced, old);
  // Both tunnels are open at this point, the old one still serving client a, so they cannot be
  // listening on the same local port.
  EXPECT_NE(replaced->local_port(), old->local_port());
  EXPECT_EQ(value("moved", "SELECT 'a'", Cell("a")), "a");
  EXPECT_EQ(value("moved", "SELECT 'b'", Cell("b")), "b");

  // Without the tunnel flag the connect goes straight to the server and the
  // registered tunnel stays.
  ASSERT_EQ(connect_with("moved", pg(pg_load()), {}, Cell("direct")), "ok");
  EXPECT_EQ(tunnel("moved"), replaced);
}

// The SSH host is a server that never sends its greeting, so the log-in would hang and the cancel
// is what ends the wait.
TEST_F(ConnectionCommands, ACancelDuringASlowSshLogInLeavesNothingBehind) {
  SilentServer silent;
  auto details = tunnelled(pg_load());
  details.ssh_host = "127.0.0.1";
  details.ssh_port = silent.port();
  auto running = testing::start(db::connect_with_password(state, "slow", pg(details), ssh_password(), "slow", std::nullopt));
  // A cancel finds its operation by id, so it must not be sent before the command has registered
  // "slow".
  testing::wait_registered(state, "slow");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(run(db::cancel_db_operation(state, "slow"))), "ok");
  EXPECT_EQ(running.get(), "operation_cancelled_by_user");
  // The silent server gives no answer at all, so a quick return shows that the cancel ended the
  // wait and not a timeout of the SSH log-in.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(testing::registered(state, "slow"));
  EXPECT_FALSE(open("slow"));
  EXPECT_EQ(tunnel("slow"), nullptr);
  silent.close();  // the abandoned log-in test now fails on its own
}

TEST_F(ConnectionCommands, ALateClientOfACancelledConnectIsNeverRegistered) {
  // Registers a working client under the same pair first. If the cancelled connect were registered
  // late it would take this client's place, and the query at the end would show it.
  ASSERT_EQ(connect_with("kept", pg(pg_load())), "ok");
  SilentServer silent;
  auto details = pg_load();
  details.host = "127.0.0.1";
  details.port = silent.port();
  auto running = testing::start(db::connect_with_password(state, "kept", pg(details), {}, "late", std::nullopt));
  testing::wait_registered(state, "late");
  EXPECT_EQ(outcome_text(run(db::cancel_db_operation(state, "late"))), "ok");
  EXPECT_EQ(running.get(), "operation_cancelled_by_user");
  // Closing the socket ends the abandoned connect's wait, so that it finishes before the old
  // client is asked.
  silent.close();
  // The client registered before under the same pair still answers.
  EXPECT_EQ(value("kept", "SELECT 'still here'"), "still here");
}

TEST_F(ConnectionCommands, FileEnginesOpenReplaceAndClose) {
  const std::string sqlite = (dir.path() / "user.sqlite").string();
  ASSERT_EQ(connect_with("lite", file_kind(database::kSqlite, sqlite)), "ok");
  // Two statements in one batch; the row must survive the second connect, which shows that
  // replacing a client leaves the file alone.
  ASSERT_EQ(outcome_text(run(db::execute_batch(state, "lite", "CREATE TABLE t(x); INSERT INTO t VALUES (7);", "q",
                                               std::nullopt))),
            "ok");
  // Connecting the pair again replaces the client; the file keeps its rows.
  ASSERT_EQ(connect_with("lite", file_kind(database::kSqlite, sqlite)), "ok");
  EXPECT_EQ(value("lite", "SELECT x FROM t"), "7");

  const std::string duck = (dir.path() / "user.duckdb").string();
  ASSERT_EQ(connect("duck", file_kind(database::kDuckdb, duck)), "ok");
  ASSERT_EQ(outcome_text(run(db::execute_batch(state, "duck", "CREATE TABLE t AS SELECT 5 AS x", "q", std::nullopt))),
            "ok");
  EXPECT_EQ(value("duck", "SELECT x FROM t"), "5");
  EXPECT_TRUE(fs::exists(duck));

  EXPECT_EQ(outcome_text(run(db::connect_in_memory(state, database::ConnectionType::Duckdb, "mem", std::nullopt, "m"))),
            "ok");
  EXPECT_EQ(value("mem", "SELECT 'in memory'"), "in memory");
  EXPECT_EQ(outcome_text(run(db::connect_in_memory(state, database::ConnectionType::Postgresql, "mem2", std::nullopt,
                                                   "m2"))),
            "not yet implemented: connect_in_memory only implemented for duckdb");
  // The refused kind must also give its operation id back, or a later command could not tell it
  // from one still running.
  EXPECT_FALSE(testing::registered(state, "m2"));

  ASSERT_EQ(outcome_text(run(db::disconnect_all(state))), "ok");
  // The "None" in the text is the absent client id; a named one is shown as Some("other").
  EXPECT_EQ(value("lite", "SELECT 1"), "client None for database lite not loaded");
  // Closing everything includes the application's own database, not just connections the user
  // opened.
  EXPECT_EQ(value(database::kAppDbConnId, "SELECT 1"), "client None for database app_db not loaded");
}

TEST_F(ConnectionCommands, ChdbKeepsALiveWorkerAndTakesNamedCollections) {
  const std::string path = (dir.path() / "chdb").string();
  // Joins the collection names into one cell, since value accepts a single one; two collections
  // would read "src_a,src_b".
  const std::string list = "SELECT arrayStringConcat(groupArray(name), ',') FROM system.named_collections";
  const std::string doc_a =
      "<clickhouse><named_collections><src_a><url>http://a.example/</url><password>s3cr3t-xml</password></src_a>"
      "</named_collections></clickhouse>";
  ASSERT_EQ(connect("ch", file_kind(database::kChdb, path), doc_a), "ok");
  EXPECT_EQ(value("ch", list), "src_a");
  const int workers = live_children("kestrun");
  EXPECT_GE(workers, 1);

  // The pair again while the worker runs: no new worker, the old document.
  ASSERT_EQ(connect("ch", file_kind(database::kChdb, path), std::nullopt), "ok");
  // An unchanged count means the worker was kept, and the list below shows that connecting without
  // a document does not clear the collections it already has.
  EXPECT_EQ(live_children("kestrun"), workers);
  EXPECT_EQ(value("ch", list), "src_a");

  ASSERT_EQ(outcome_text(run(db::set_named_collections(
                state, "ch", std::nullopt,
                "<clickhouse><named_collections><src_b><url>http://b.example/</url></src_b></named_collections>"
                "</clickhouse>"))),
            "ok");
  // The new document replaces the old one: src_a is gone, not merged with src_b.
  EXPECT_EQ(value("ch", list), "src_b");
  // The application database is SQLite, so the command finds the client and refuses its kind; the
  // next call fails earlier, as no client "other" exists.
  EXPECT_EQ(outcome_text(run(db::set_named_collections(state, database::kAppDbConnId, std::nullopt, doc_a))),
            "Unexpected state: set_named_collections should only be used with CHDB databases.");
  EXPECT_EQ(outcome_text(run(db::set_named_collections(state, "ch", Cell("other"), doc_a))),
            "client Some(\"other\") for database ch not loaded");
  EXPECT_EQ(read_file(Environment::log_path()).find("s3cr3t-xml"), std::string::npos);

  // Deleting the connection kills its worker.
  ASSERT_EQ(outcome_text(run(db::delete_saved_connection(state, store, "ch"))), "ok");
  // A process may vanish a little after the command has answered, so the count is polled for up to
  // 50 times 50 ms, or 2.5 seconds, before it is checked.
  for (int i = 0; i < 50 && live_children("kestrun") >= workers; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(live_children("kestrun"), workers - 1);
}

// kestrun killed in the middle of a query: the query is answered "Did not
// receive response from chdb", the next one "connection lost", and the
// connect the page then makes starts a new worker that serves the next query.
TEST_F(ConnectionCommands, AKilledChdbWorkerIsALostConnectionUntilTheNextConnect) {
  const auto details = file_kind(database::kChdb, (dir.path() / "killed").string());
  ASSERT_EQ(connect("ch-killed", details), "ok");
  // Gives the worker's process id, or -1 when the connection or its process is missing. The
  // manager's lock is let go at the end of the first statement, before the wait for the client's
  // own lock.
  auto worker = [&]() -> pid_t {
    auto found = state.connection_manager->blocking_write()->get_connection("ch-killed", std::nullopt);
    if (!found) return -1;
    auto handle = std::get<database::DbClient::Chdb>(found->db_client.value).client;
    return handle->blocking_lock()->worker_pid().value_or(-1);
  };
  const pid_t first = worker();
  // Must stay fatal: the -1 of a missing worker, handed to kill below, would signal every process
  // this user may signal.
  ASSERT_GT(first, 0);
  // Five rows of half a second each make the query last about 2.5 seconds, so a kill after 300 ms
  // lands in the middle of it.
  auto running = testing::start(db::select_internal(
      state, "ch-killed", "SELECT sleepEachRow(0.5) AS s FROM numbers(5)", {}, "long", std::nullopt));
  testing::wait_registered(state, "long");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(running.get(), "Did not receive response from chdb");
  EXPECT_EQ(value("ch-killed", "SELECT 1"), "connection lost");

  ASSERT_EQ(connect("ch-killed", details), "ok");
  EXPECT_NE(worker(), first);
  EXPECT_EQ(value("ch-killed", "SELECT 42"), "42");
}

TEST_F(ConnectionCommands, ACancelledChdbStartLeavesNoWorker) {
  // Workers of other connections may be alive, so the test asks for a return to this number and
  // not for zero.
  const int before = live_children("kestrun");
  auto running = testing::start(db::connect_with_password(
      state, "ch-cancel", file_kind(database::kChdb, (dir.path() / "c").string()), {}, "chc", std::nullopt));
  while (!testing::registered(state, "chc")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(outcome_text(run(db::cancel_db_operation(state, "chc"))), "ok");
  const std::string outcome = running.get();
  // The cancel may land at different points of the start, so the code is looked for within the
  // answer and the whole text is shown if it is missing.
  EXPECT_NE(outcome.find("operation_cancelled_by_user"), std::string::npos) << outcome;
  EXPECT_FALSE(open("ch-cancel"));
  for (int i = 0; i < 50 && live_children("kestrun") > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(live_children("kestrun"), before);
}

// A chDB connection closed while its statement runs keeps its worker, which
// has the database folder open, until the statement ends: connecting again
// meanwhile waits for that worker when the statement ends soon, and
// otherwise says why the folder cannot be opened yet (it waits to open a
// FIFO that no one writes until the test does). Either way the statement
// gets its answer and the connection then serves.
TEST_F(ConnectionCommands, ReopeningAChdbConnectionWaitsForTheWorkerOfItsClosedStatement) {
  const auto folder = dir.path() / "reopened";
  const auto details = file_kind(database::kChdb, folder.string());
  const auto fifo = dir.path() / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    // One table drives both outcomes: waits says whether the second connect is expected to outlast
    // the statement or to be refused with the folder's name.
    const char* what;
    std::string sql;
    bool waits;
  } cases[] = {
      {"a statement that ends within the wait", "SELECT sleep(2) AS s", true},
      {"one that outlasts it", "SELECT * FROM file('" + fifo.string() + "', 'TSV', 'a UInt8')", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(connect("ch-re", details), "ok");
    // Each round gets a new operation id, reopen1 and then reopen2, so that the wait below cannot
    // take the earlier round's operation for its own.
    const std::string op = "reopen" + std::to_string(++n);
    auto running = testing::start(db::select_internal(state, "ch-re", c.sql, {}, op, std::nullopt));
    while (!testing::registered(state, op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The statement must have reached the worker before the disconnect; otherwise the worker would
    // be idle and there would be nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run(db::disconnect(state, "ch-re", std::nullopt)));
    const std::string again = connect("ch-re", details);
    if (c.waits) {
      EXPECT_EQ(again, "ok");
    } else {
      // The message carries the resolved path, so the expected text is resolved as well; a temp
      // folder reached through a link would not match otherwise.
      EXPECT_EQ(again, database::kChdbFolderInUse + std::filesystem::weakly_canonical(folder).string());
      // Opened for reading and writing because Linux then does not block on a FIFO, whichever side
      // is missing, while the worker waiting to read is let through.
      const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // One TSV row that fits the declared column a of type UInt8.
      ASSERT_EQ(::write(fd, "1\n", 2), 2);
      // The descriptor stays open for a second so that the worker can open the FIFO and take the
      // row; data in a FIFO is lost once nobody holds it open. The close then gives the reader its
      // end of file.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::close(fd);
    }
    // Waiting for the statement's answer comes before the next connect, because until then its
    // worker keeps the folder.
    EXPECT_EQ(running.get(), "ok");
    if (!c.waits) EXPECT_EQ(connect("ch-re", details), "ok");
    EXPECT_EQ(value("ch-re", "SELECT 42"), "42");
    ASSERT_TRUE(run(db::disconnect(state, "ch-re", std::nullopt)));
  }
}

TEST_F(ConnectionCommands, SavedSecretsAndTheirCodes) {
  // A test connect that fails saves nothing.
  auto create_pg = [](ConnectDetailsLoad load, Cell password, Cell ssh) {
    // Turns load details into the form with secrets inside. A key path is not copied, so a tunnel
    // made from this logs in by password.
    database::ConnectDetailsCreate c;
    c.name = load.name;
    c.database = load.database;
    c.host = load.host;
    c.port = load.port;
    c.user = load.user;
    c.password = std::move(password);
    c.sslmode = load.sslmode;
    c.ssh_tunnel_enabled = load.ssh_tunnel_enabled;
    c.ssh_host = load.ssh_host;
    c.ssh_port = load.ssh_port;
    c.ssh_user = load.ssh_user;
    c.ssh_password = std::move(ssh);
    return DbConnectDetailsCreate{Create(std::in_place_index<database::kPostgresql>, std::move(c))};
  };
  auto bad = tunnelled(pg_load());
  bad.database = "veltrane_no_such_database";
  const std::string failing = saved_id("failing");
  auto failed = run(db::create_or_update_connection(state, store, create_pg(bad, "pw", env("VELTRANE_TEST_SSH_PASSWORD")),
                                                    failing, "create"));
  ASSERT_FALSE(failed);
  // The tunnel and its password were fine here and just the database was wrong, so this shows that
  // saving waits for the whole connect to succeed.
  EXPECT_FALSE(store->get(*database::keyring_entry(failing)).value());

  // A working one is kept open and its secrets saved; connect reads them back.
  auto created = run(db::create_or_update_connection(
      state, store, create_pg(tunnelled(pg_load()), "pw", env("VELTRANE_TEST_SSH_PASSWORD")), std::nullopt, "create"));
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->conn_id;
  // Noted before the checks that follow, so that TearDown removes the secrets even if one of them
  // ends the test.
  saved.push_back(id);
  // No id was passed, so the command made one; 36 characters is the length of a UUID in its usual
  // text form.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(value(id, "SELECT 'created'"), "created");
  const auto& load = std::get<database::kPostgresql>(created->details.value);
  EXPECT_TRUE(load.has_password);
  // The SSH and SSL flags are compared with a bool instead of tested alone, so that an unset flag
  // fails the check just as a wrong one does.
  EXPECT_EQ(load.has_ssh_password, true);
  EXPECT_EQ(load.has_ssl_password, false);
  auto passwords = run(db::get_connection_passwords(state, id));
  ASSERT_TRUE(passwords);
  EXPECT_EQ(passwords->ssh_password, Cell(env("VELTRANE_TEST_SSH_PASSWORD")));
  EXPECT_EQ(passwords->password, Cell("pw"));
  // Uses the details the create command returned, with their flags, so the secrets have to come
  // out of the store; the second client id leaves the first client open beside it.
  EXPECT_EQ(connect(id, created->details, std::nullopt, Cell("again")), "ok");
  EXPECT_EQ(value(id, "SELECT 'read back'", Cell("again")), "read back");

  // Without a stored record every SSL or SSH flag asks for the database's
  // secrets; the front end's prompts are built on these codes.
  auto flags = [](bool password, bool ssl, bool ssh, bool passphrase) {
    auto d = tunnelled(pg_load());
    d.has_password = password;
    d.has_ssl_password = ssl;
    d.has_ssh_password = ssh;
    d.has_ssh_private_key_passphrase = passphrase;
    return pg(d);
  };
  const std::string missing = saved_id("missing");
  EXPECT_EQ(connect(missing, flags(false, false, true, false)), "sslpassword_has_to_be_entered");
  EXPECT_EQ(connect(missing, flags(false, false, true, true)), "sslpassword_has_to_be_entered");
  EXPECT_EQ(connect(missing, flags(false, false, false, true)), "sslpassword_has_to_be_entered");
  EXPECT_EQ(connect(missing, flags(true, false, false, false)), "password_has_to_be_entered");
  EXPECT_EQ(connect(missing, flags(false, true, false, false)), "sslpassword_has_to_be_entered");
  // A password flag together with an SSL or SSH flag gives the combined code; the cases above show
  // each side alone.
  EXPECT_EQ(connect(missing, flags(true, true, true, false)), "password_and_sslpassword_has_to_be_entered");
  EXPECT_FALSE(open(missing));
  // The flags would ask for a password, as in the same case above, so this answer shows that the
  // reserved name is checked before any secret is looked for.
  EXPECT_EQ(connect(database::kEmbeddedDuckdbConnId, flags(true, false, false, false)),
            "This conn_id is a reserved name");

  // An edit without secrets removes them; one with only an SSH password
  // writes the record form.
  auto edit = create_pg(pg_load(), std::nullopt, std::nullopt);
  ASSERT_EQ(outcome_text(run(db::update_saved_connection(state, store, id, edit))), "ok");
  EXPECT_FALSE(store->get(*database::keyring_entry(id)).value());
  edit = create_pg(pg_load(), std::nullopt, "h");
  ASSERT_EQ(outcome_text(run(db::update_saved_connection(state, store, id, edit))), "ok");
  // The record form lists all four secrets and writes the missing ones as null.
  EXPECT_EQ(store->get(*database::keyring_entry(id)).value(),
            Cell(R"({"password":null,"sslpassword":null,"ssh_password":"h","ssh_private_key_passphrase":null})"));

  // Delete closes every client of the id and its tunnel, and nothing else.
  ASSERT_EQ(connect_with("other", pg(pg_load())), "ok");
  // The edits above changed what is saved, not what is open, so the tunnel from the create is
  // still here; without it the check after the delete would prove nothing.
  ASSERT_NE(tunnel(id), nullptr);
  ASSERT_EQ(outcome_text(run(db::delete_saved_connection(state, store, id))), "ok");
  EXPECT_FALSE(open(id));
  EXPECT_FALSE(open(id, Cell("again")));
  EXPECT_EQ(tunnel(id), nullptr);
  EXPECT_FALSE(store->get(*database::keyring_entry(id)).value());
  EXPECT_EQ(value("other", "SELECT 'other'"), "other");
  // The internal connections are not saved connections.
  ASSERT_EQ(outcome_text(run(db::delete_saved_connection(state, store, database::kAppDbConnId))), "ok");
  // The delete answers "ok" for the internal id but must leave its client open.
  EXPECT_EQ(value(database::kAppDbConnId, "SELECT 'app'"), "app");
}

TEST_F(ConnectionCommands, ACancelDuringTheSecretsWriteLeavesNothingBehind) {
  const std::string id = saved_id("gated");
  // Holds two secrets, so the edit, which carries just a new password, would change the item
  // visibly if it were kept.
  const Cell old_record(R"({"password":"old","sslpassword":null,"ssh_password":"old-ssh","ssh_private_key_passphrase":null})");
  database::ConnectDetailsCreate create;
  const auto load = pg_load();
  create.name = load.name;
  create.database = load.database;
  create.host = load.host;
  create.port = load.port;
  create.user = load.user;
  create.sslmode = load.sslmode;
  create.password = "new";
  const DbConnectDetailsCreate details{Create(std::in_place_index<database::kPostgresql>, create)};

  const struct {
    const char* name;
    Cell before;  // the item's value when the edit starts
  } cases[] = {{"a new connection", std::nullopt}, {"an edit of a saved one", old_record}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the item into its starting state through the real store, since a set through the gate
    // would block here.
    if (c.before) {
      ASSERT_TRUE(store->set(*database::keyring_entry(id), *c.before));
    } else {
      database::delete_passwords(*store, id);
    }
    // A new gate for each case: one that has been opened stays open and would not hold the next
    // write.
    auto gated = std::make_shared<GatedStore>(store);
    auto running = testing::start(db::create_or_update_connection(state, gated, details, id, "gated"));
    gated->wait_until_writing();
    EXPECT_EQ(outcome_text(run(db::cancel_db_operation(state, "gated"))), "ok");
    // Answered while the write is still held at the gate.
    const bool answered = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // If no answer came, the gate is opened before the assertion leaves the test; otherwise the
    // write would stay blocked with nobody left to release it.
    if (!answered) gated->open();
    ASSERT_TRUE(answered) << "the cancel was not answered during the secrets write";
    EXPECT_EQ(running.get(), "operation_cancelled_by_user");
    EXPECT_FALSE(testing::registered(state, "gated"));
    // The connect had already succeeded when the write began, so the cancel has to discard a
    // working client as well.
    EXPECT_FALSE(open(id));
    // The write that was under way ends after the answer; the store then
    // holds what it held before.
    gated->open();
    gated->wait_until_put_back();
    EXPECT_EQ(store->get(*database::keyring_entry(id)).value(), c.before);
  }
  // Not cancelled, the same command saves and stays open.
  auto saved_ok = run(db::create_or_update_connection(state, store, details, id, "gated"));
  ASSERT_TRUE(saved_ok) << saved_ok.error().display();
  // A password with no other secret is stored as bare text; the JSON record appears once there is
  // an SSH secret to keep, as in the edit with "h" in the test above.
  EXPECT_EQ(store->get(*database::keyring_entry(id)).value(), Cell("new"));
  EXPECT_TRUE(open(id));
}

TEST_F(ConnectionCommands, PasswordsOfTheConnectionWithoutClientId) {
  // The command takes no client id and looks for the client without one, so a connection open just
  // under "c" is not found.
  ASSERT_EQ(connect_with("only-client", pg(pg_load()), {}, Cell("c")), "ok");
  EXPECT_EQ(outcome_text(run(db::get_connection_passwords(state, "only-client"))),
            "client None for database only-client not loaded");
  // Nothing in this test connects the embedded id, yet the command must answer for it, with four
  // null secrets, and it must be open afterwards.
  auto embedded = run(db::get_connection_passwords(state, database::kEmbeddedDuckdbConnId));
  ASSERT_TRUE(embedded) << embedded.error().display();
  EXPECT_EQ(json::to_string(*embedded),
            R"({"password":null,"sslpassword":null,"ssh_password":null,"ssh_private_key_passphrase":null})");
  EXPECT_TRUE(open(database::kEmbeddedDuckdbConnId));
}

}  // namespace
}  // namespace veltrane

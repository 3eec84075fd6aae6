// The PostgreSQL client against the real test server: batches, column
// information, values and cancelling, on each way of reading rows (a plain
// query as COPY text, other statements one row at a time, scripts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pg_test_support.hpp"
#include "support/collect_select.hpp"

namespace veltrane::database {
namespace {

using pg::testing::all_rows;
using pg::testing::must_connect_client;
using Cell = std::optional<std::string>;

std::vector<int64_t> batch_sizes(const SelectBatches& result) {
  std::vector<int64_t> sizes;
  for (const auto& batch : result.batches) sizes.push_back(batch->num_rows());
  return sizes;
}

class PostgresClientTest : public ::testing::Test {
 protected:
  PostgresClient client = must_connect_client();

  // The socket's receive low-water mark: a long read raises it and must
  // leave it at 1 for libpq's own waits.
  int receive_low_water() {
    int bytes = 0;
    socklen_t size = sizeof bytes;
    getsockopt(PQsocket(client.connection().raw().handle()), SOL_SOCKET, SO_RCVLOWAT, &bytes, &size);
    return bytes;
  }

  SelectBatches must_select(const std::string& sql, DbRow binds, bool no_prepared) {
    auto result = veltrane::testing::collect_select(client, sql, std::move(binds), no_prepared);
    if (!result) throw std::runtime_error("select failed: " + result.error().display());
    return std::move(*result);
  }
  void expect_cancel_stops_a_sleep(bool no_prepared);
};

TEST_F(PostgresClientTest, EveryPathBatchesTheRowsAsTheyArrive) {
  const std::string bound = "SELECT g AS n, 'row ' || g AS label FROM generate_series(1, $1::int) g";
  const auto literal = [](int rows) {
    return "SELECT g AS n, 'row ' || g AS label FROM generate_series(1, " + std::to_string(rows) + ") g";
  };
  // A script of one plain query reads as COPY; one of two statements
  // reads its last one a row at a time.
  enum class Path { Copy, SingleRow, OneShotCopy, Script };
  struct Case {
    int rows;
    Path path;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {2500, Path::Copy, {1024, 1024, 452}},   {2500, Path::SingleRow, {1024, 1024, 452}},
      {2500, Path::OneShotCopy, {1024, 1024, 452}}, {2500, Path::Script, {1024, 1024, 452}},
      {1024, Path::Copy, {1024}},              {1024, Path::SingleRow, {1024}},
      {1024, Path::Script, {1024}},            {0, Path::Copy, {}},
      {0, Path::SingleRow, {}},                {0, Path::OneShotCopy, {}},
      {0, Path::Script, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " path " + std::to_string(static_cast<int>(c.path)));
    // A bind value keeps a query off the COPY path; the one-shot path takes
    // none, so the count goes into the text.
    auto result = c.path == Path::SingleRow ? must_select(bound, {Cell(std::to_string(c.rows))}, false)
                  : c.path == Path::Script  ? must_select("SELECT 1; " + literal(c.rows), {}, true)
                                            : must_select(literal(c.rows), {}, c.path == Path::OneShotCopy);
    EXPECT_EQ(batch_sizes(result), c.sizes);
    ASSERT_EQ(result.columns.size(), 2u);
    EXPECT_EQ(result.columns[0], (ColumnInfo{"n", "int4", 23, false}));
    EXPECT_EQ(result.columns[1], (ColumnInfo{"label", "text", 25, false}));
    auto rows = all_rows(result);
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows));
    if (c.rows > 0) {
      EXPECT_EQ(rows.front(), (DbRow{Cell("1"), Cell("row 1")}));
      EXPECT_EQ(rows.back(), (DbRow{Cell(std::to_string(c.rows)), Cell("row " + std::to_string(c.rows))}));
    }
  }
}

// A COPY row as large as a whole batch (8 MiB), or whose cells average
// 32 KiB or more, is a batch of its own, the rows around it batched as
// before; its cells read as any others, escaped or not, beside a NULL.
TEST_F(PostgresClientTest, LargeRowsAreBatchesOfTheirOwn) {
  const auto repeated = [](const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const struct {
    const char* name;
    const char* expr;  // the large cell
    std::string text;
  } cases[] = {
      {"plain", "repeat('ab', 4500000)", repeated("ab", 4500000)},
      {"escaped", R"(repeat(E'a\tb\\', 2500000))", repeated("a\tb\\", 2500000)},
      {"large cells", "repeat('cd', 50000)", repeated("cd", 50000)},
  };
  for (const auto& c : cases) {
    for (bool no_prepared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (no_prepared ? ", one-shot" : ""));
      const std::string sql = std::string("SELECT g AS n, CASE WHEN g = 3 THEN ") + c.expr +
                              " ELSE 'x' || g END AS big, CASE WHEN g <> 3 THEN 'y' END AS z "
                              "FROM generate_series(1, 5) g";
      auto result = must_select(sql, {}, no_prepared);
      EXPECT_EQ(batch_sizes(result), (std::vector<int64_t>{2, 1, 2}));
      const auto rows = all_rows(result);
      ASSERT_EQ(rows.size(), 5u);
      EXPECT_EQ(rows[1], (DbRow{Cell("2"), Cell("x2"), Cell("y")}));
      EXPECT_EQ(rows[2], (DbRow{Cell("3"), Cell(c.text), Cell()}));
      EXPECT_EQ(rows[3], (DbRow{Cell("4"), Cell("x4"), Cell("y")}));
    }
  }
  // A large row with neither escapes nor nulls, its text beyond ASCII.
  auto result = must_select("SELECT repeat('é', 40000) AS a, '' AS b, 'ü' AS c", {}, true);
  EXPECT_EQ(batch_sizes(result), (std::vector<int64_t>{1}));
  EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell(repeated("é", 40000)), Cell(""), Cell("ü")}}));
}

TEST_F(PostgresClientTest, IntegerAndNullTextColumns) {
  for (bool no_prepared : {false, true}) {
    SCOPED_TRACE(no_prepared);
    auto result = must_select("SELECT 1 AS a, NULL::text AS b, ''::text AS c", {}, no_prepared);
    EXPECT_EQ(result.columns, (std::vector<ColumnInfo>{{"a", "int4", 23, false},
                                                       {"b", "text", 25, false},
                                                       {"c", "text", 25, false}}));
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell("1"), Cell(), Cell("")}}));
    const auto& b = static_cast<const arrow::StringArray&>(*result.batches.at(0)->column(1));
    const auto& c = static_cast<const arrow::StringArray&>(*result.batches.at(0)->column(2));
    EXPECT_TRUE(b.is_null(0));
    EXPECT_TRUE(c.is_valid(0));
  }
}

TEST_F(PostgresClientTest, BuiltInTypeNamesAndServerTextOutput) {
  struct Case {
    const char* expr;
    const char* type;
    uint64_t oid;
    const char* text;
  };
  const Case cases[] = {
      {"true", "bool", 16, "t"},
      {"'\\x00ff'::bytea", "bytea", 17, "\\x00ff"},
      {"9007199254740993::int8", "int8", 20, "9007199254740993"},
      {"2::int2", "int2", 21, "2"},
      {"'{\"a\": 1}'::json", "json", 114, "{\"a\": 1}"},
      {"1.5::float4", "float4", 700, "1.5"},
      {"0.1::float8", "float8", 701, "0.1"},
      {"'v'::varchar(3)", "varchar", 1043, "v"},
      {"'2024-02-29'::date", "date", 1082, "2024-02-29"},
      {"'2024-02-29 12:30:00'::timestamp", "timestamp", 1114, "2024-02-29 12:30:00"},
      // The session runs in UTC.
      {"'2024-02-29 12:30:00+02'::timestamptz", "timestamptz", 1184, "2024-02-29 10:30:00+00"},
      {"12.50::numeric", "numeric", 1700, "12.50"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "uuid", 2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"'{\"a\": 1}'::jsonb", "jsonb", 3802, "{\"a\": 1}"},
      {"ARRAY[1, NULL]::int4[]", "_int4", 1007, "{1,NULL}"},
      {"'a'::name", "name", 19, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto result = must_select(std::string("SELECT ") + c.expr + " AS v", {}, false);
    ASSERT_EQ(result.columns.size(), 1u);
    EXPECT_EQ(result.columns[0].type, c.type);
    EXPECT_EQ(result.columns[0].oid, c.oid);
    EXPECT_FALSE(result.columns[0].is_binary);
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell(c.text)}}));
  }
}

// A value read as COPY text, on either path, gives the cell the
// row-at-a-time text result gives (of a bound statement or of a script's
// last statement): the same output function, then COPY's escapes undone.
TEST_F(PostgresClientTest, CopyTextCellsAreTheTextResultsCells) {
  const struct {
    const char* expr;
    Cell text;
  } cases[] = {
      {"NULL::text", Cell()},
      {"''::text", Cell("")},
      {R"(E'\\N')", Cell(R"(\N)")},
      {R"(E'back\\slash\\')", Cell(R"(back\slash\)")},
      {R"(E'tab\there')", Cell("tab\there")},
      {R"(E'new\nline\r\nend')", Cell("new\nline\r\nend")},
      {R"(E'\x01\b\f\x0b')", Cell("\x01\b\f\v")},
      {"'é 日本 🙂'", Cell("é 日本 🙂")},
      {R"(ARRAY['a"b', NULL, 'c,d', E'e\\f', E'x\ty'])", Cell("{\"a\\\"b\",NULL,\"c,d\",\"e\\\\f\",\"x\ty\"}")},
      {R"(ROW(1, 'x "y"', NULL))", Cell(R"((1,"x ""y""",))")},
      {R"('\x00ff5c'::bytea)", Cell(R"(\x00ff5c)")},
      {"12345678901234567890.000100::numeric", Cell("12345678901234567890.000100")},
      {"'2024-02-29 12:30:00.123456+02'::timestamptz", Cell("2024-02-29 10:30:00.123456+00")},
      {R"('{"k": "v\n\t", "n": null}'::json)", Cell(R"({"k": "v\n\t", "n": null})")},
  };
  std::string sql = "SELECT ";
  DbRow expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    sql += std::string(i ? ", " : "") + cases[i].expr + " AS c" + std::to_string(i);
    expected.push_back(cases[i].text);
  }
  sql += " FROM generate_series(1, 3)";
  const std::vector<DbRow> rows(3, expected);
  const auto copied = must_select(sql, {}, false);
  EXPECT_EQ(all_rows(copied), rows);
  const SelectBatches others[] = {
      must_select(sql, {}, true),
      must_select(sql + " WHERE $1::bool", {Cell("true")}, false),
      must_select("SELECT 1; " + sql, {}, true),
  };
  for (const auto& other : others) {
    EXPECT_EQ(other.columns, copied.columns);
    EXPECT_EQ(all_rows(other), rows);
  }
}

// Plain COPY rows are held a few at a time before their cells go to the
// columns; a row with escapes, NULLs or non-ASCII text takes another road.
// Rows of every kind interleaved, across held blocks (by rows and by
// bytes) and batches, come out in order, cell for cell as the row-at-a-time
// road of a script gives them.
TEST_F(PostgresClientTest, CopyRowsOfEveryKindKeepTheirOrderAcrossHeldRowsAndBatches) {
  std::string sql =
      "SELECT i::text AS id, "
      "CASE i % 7 WHEN 0 THEN NULL WHEN 1 THEN E'tab\\there' WHEN 2 THEN 'é 日本 ' || i WHEN 3 THEN '' "
      "ELSE 'p' || i END AS kind, "
      "CASE WHEN i % 97 = 0 THEN repeat('y', 20000) ELSE repeat('x', i % 40) END AS width";
  for (int c = 0; c < 40; ++c) sql += ", (i * 40 + " + std::to_string(c) + ")::text AS n" + std::to_string(c);
  sql += " FROM generate_series(1, 3000) AS i";
  const auto copied = must_select(sql, {}, true);
  const auto rows = all_rows(must_select("SELECT 1; " + sql, {}, true));
  ASSERT_EQ(rows.size(), 3000u);
  EXPECT_EQ(all_rows(copied), rows);
  EXPECT_EQ(rows[0][1], Cell("tab\there"));  // i = 1
  EXPECT_EQ(rows[6][1], Cell());                // i = 7
  EXPECT_EQ(rows[96][2], Cell(std::string(20000, 'y')));
  EXPECT_GT(copied.batches.size(), 2u);
}

// A plain query reads as COPY (the server sees the wrapper); any other
// statement runs as it is, and still gives its rows.
// A server of the protocol that does not copy to the client: a loopback
// stand-in in front of the test server that answers every COPY query with
// an error of `sqlstate` (nothing reaches the server) and passes all else.
class CopyRefusingProxy {
 public:
  CopyRefusingProxy(const std::string& host, uint16_t upstream, std::string sqlstate)
      : host_(host), upstream_(upstream), sqlstate_(std::move(sqlstate)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~CopyRefusingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lock(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int refused() const { return refused_; }

 private:
  static bool read_exact(int fd, char* out, size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A side that has gone must not stop the test with SIGPIPE.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  static uint32_t length_of(const char* p) {
    uint32_t n = 0;
    std::memcpy(&n, p, 4);
    return ntohl(n);
  }
  static std::string message(char type, const std::string& body) {
    const uint32_t n = htonl(static_cast<uint32_t>(body.size() + 4));
    return std::string(1, type) + std::string(reinterpret_cast<const char*>(&n), 4) + body;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(upstream_);
      ::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &addr.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto shared = std::make_shared<Link>();
      std::lock_guard lock(m_);
      fds_.push_back(client);
      fds_.push_back(server);
      relays_.emplace_back([this, client, server, shared] { from_client(client, server, *shared); });
      relays_.emplace_back([client, server, shared] { from_server(server, client, *shared); });
    }
  }

  struct Link {
    std::mutex to_client;  // both directions write to the client
    std::atomic<char> status{'I'};  // of the server's last ReadyForQuery
  };

  void from_client(int client, int server, Link& link) {
    // Start-up packets carry no type: an encryption request is declined
    // here, the start-up message passed on.
    for (;;) {
      char head[8];
      if (!read_exact(client, head, 8)) return;
      std::string packet(head, 8);
      packet.resize(length_of(head));
      if (!read_exact(client, packet.data() + 8, packet.size() - 8)) return;
      const uint32_t code = length_of(head + 4);
      if (code == 80877103 || code == 80877104) {
        std::lock_guard lock(link.to_client);
        if (!write_all(client, "N")) return;
        continue;
      }
      if (!write_all(server, packet)) return;
      break;
    }
    for (;;) {
      char head[5];
      if (!read_exact(client, head, 5)) return;
      std::string body(length_of(head + 1) - 4, '\0');
      if (!read_exact(client, body.data(), body.size())) return;
      if (head[0] == 'Q' && body.rfind("COPY", 0) == 0) {
        ++refused_;
        const std::string error = std::string("SERROR") + '\0' + "VERROR" + '\0' + "C" + sqlstate_ + '\0' +
                                  "Mcopy to the client is not supported" + '\0' + '\0';
        std::lock_guard lock(link.to_client);
        if (!write_all(client, message('E', error) + message('Z', std::string(1, link.status.load())))) return;
        continue;
      }
      if (!write_all(server, std::string(head, 5) + body)) return;
    }
  }

  static void from_server(int server, int client, Link& link) {
    for (;;) {
      char head[5];
      if (!read_exact(server, head, 5)) return;
      std::string body(length_of(head + 1) - 4, '\0');
      if (!read_exact(server, body.data(), body.size())) return;
      if (head[0] == 'Z' && !body.empty()) link.status = body[0];
      std::lock_guard lock(link.to_client);
      if (!write_all(client, std::string(head, 5) + body)) return;
    }
  }

  std::string host_;
  uint16_t upstream_;
  std::string sqlstate_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> refused_{0};
  std::thread accepting_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

// A server that refuses COPY to the client, as a feature it lacks or as
// syntax it does not know: a plain select runs on its own road, once (its
// sequence moves by one), the client remembers the refusal, and a select
// in a transaction block never tries COPY before the server has shown it
// copies, since a refusal there would abort the block.
TEST(PostgresClientCopyRefused, APlainSelectRunsOnItsOwnRoadOnce) {
  const auto upstream = pg::testing::server_details();
  for (const char* sqlstate : {"0A000", "42601"}) {
    for (const bool no_prepared : {false, true}) {
      SCOPED_TRACE(std::string(sqlstate) + (no_prepared ? " one-shot" : " prepared"));
      CopyRefusingProxy proxy(upstream.host, upstream.port, sqlstate);
      auto details = upstream;
      details.host = "127.0.0.1";
      details.port = proxy.port();
      details.sslmode = "disable";
      auto connected = PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(connected) << connected.error().display();
      PostgresClient& client = *connected;
      const auto select = [&](const std::string& sql) {
        auto r = veltrane::testing::collect_select(client, sql, {}, no_prepared);
        if (!r) throw std::runtime_error(sql + ": " + r.error().display());
        return all_rows(*r);
      };
      ASSERT_TRUE(client.connection().batch_execute("CREATE SEQUENCE pg_temp.runs"));
      EXPECT_EQ(select("SELECT nextval('pg_temp.runs') AS n"), (std::vector<DbRow>{{Cell("1")}}));
      EXPECT_EQ(proxy.refused(), 1);
      const std::string probe = "SELECT current_query() AS q, nextval('pg_temp.runs') AS n";
      EXPECT_EQ(select(probe), (std::vector<DbRow>{{Cell(probe), Cell("2")}}));
      EXPECT_EQ(proxy.refused(), 1);  // not asked again
      // The statement's own failure is still its own.
      auto bad = veltrane::testing::collect_select(client, "SELECT 1/0", {}, no_prepared);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().display(), "division by zero");

      auto fresh = PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(fresh) << fresh.error().display();
      ASSERT_TRUE(fresh->connection().batch_execute("BEGIN"));
      auto in_block = veltrane::testing::collect_select(*fresh, "SELECT 7 AS n", {}, no_prepared);
      ASSERT_TRUE(in_block) << in_block.error().display();
      EXPECT_EQ(all_rows(*in_block), (std::vector<DbRow>{{Cell("7")}}));
      EXPECT_TRUE(fresh->connection().batch_execute("COMMIT"));
      EXPECT_EQ(proxy.refused(), 1);
    }
  }
}

// On the server itself a COPY that fails once it has begun is the
// statement's own failure, even as "feature not supported": the statement
// ran, and it never runs again.
TEST_F(PostgresClientTest, ACopyFailingAfterItBeganIsNeverRunAgain) {
  ASSERT_TRUE(client.connection().batch_execute(
      "CREATE SEQUENCE pg_temp.calls; CREATE FUNCTION pg_temp.refusing() RETURNS int AS $$ BEGIN "
      "PERFORM nextval('pg_temp.calls'); RAISE EXCEPTION 'not here' USING ERRCODE = 'feature_not_supported'; "
      "END $$ LANGUAGE plpgsql"));
  for (const bool no_prepared : {false, true}) {
    SCOPED_TRACE(no_prepared ? "one-shot" : "prepared");
    auto failed = veltrane::testing::collect_select(client, "SELECT pg_temp.refusing()", {}, no_prepared);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "not here");
  }
  EXPECT_EQ(all_rows(must_select("SELECT last_value FROM pg_temp.calls", {}, false)),
            (std::vector<DbRow>{{Cell("2")}}));
}

TEST_F(PostgresClientTest, OnlyAPlainQueryReadsAsCopy) {
  ASSERT_TRUE(client.connection().batch_execute("CREATE TABLE pg_temp.copy_probe (n int)"));
  const std::string probe = "SELECT current_query() AS q";
  const struct {
    std::string sql;
    DbRow binds;
    std::string seen;  // by the server
  } cases[] = {
      {probe, {}, "COPY (\n" + probe + "\n) TO STDOUT"},
      {probe + " ; ", {}, "COPY (\n" + probe + " \n) TO STDOUT"},
      {probe + " -- the end", {}, "COPY (\n" + probe + " -- the end\n) TO STDOUT"},
      {probe + "; -- after", {}, "COPY (\n" + probe + "\n) TO STDOUT"},
      {"WITH w AS (SELECT 1) " + probe + " FROM w", {}, "COPY (\nWITH w AS (SELECT 1) " + probe + " FROM w\n) TO STDOUT"},
      {probe + ", $1::text AS p", {Cell("x")}, probe + ", $1::text AS p"},
      {"INSERT INTO pg_temp.copy_probe VALUES (1) RETURNING current_query()", {},
       "INSERT INTO pg_temp.copy_probe VALUES (1) RETURNING current_query()"},
      {probe + " FROM pg_temp.copy_probe FOR UPDATE", {}, probe + " FROM pg_temp.copy_probe FOR UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = all_rows(must_select(c.sql, c.binds, false));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.at(0).at(0), Cell(c.seen));
  }
  // Statements COPY cannot wrap keep their own results.
  EXPECT_EQ(all_rows(must_select("SHOW TimeZone", {}, false)), (std::vector<DbRow>{{Cell("UTC")}}));
  const auto explained = all_rows(must_select("EXPLAIN SELECT 1", {}, false));
  ASSERT_EQ(explained.size(), 1u);
  EXPECT_EQ(explained[0][0]->rfind("Result", 0), 0u) << *explained[0][0];
  auto into = must_select(probe + " INTO pg_temp.copy_into", {}, false);
  EXPECT_TRUE(into.columns.empty());
  EXPECT_EQ(all_rows(must_select("SELECT q FROM pg_temp.copy_into", {}, false)),
            (std::vector<DbRow>{{Cell(probe + " INTO pg_temp.copy_into")}}));
  // A query the server refuses fails as it always did, position and all.
  auto bad = veltrane::testing::collect_select(client, "SELECT nope FROM pg_temp.copy_probe", {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "column \"nope\" does not exist");
  EXPECT_EQ(pg::testing::db_error_info(bad.error())->statement_position(), 8);
  // Its describe failed inside a pipeline; the connection has left it again.
  EXPECT_EQ(all_rows(must_select("SELECT 2", {}, false)), (std::vector<DbRow>{{Cell("2")}}));
}

// The console's one-shot path takes COPY for a script of one plain query
// only, and its describe leaves no prepared statement in the session.
TEST_F(PostgresClientTest, AOneQueryScriptReadsAsCopyAndPreparesNothing) {
  ASSERT_TRUE(client.connection().batch_execute("CREATE TABLE pg_temp.script_probe (n int)"));
  const std::string probe = "SELECT current_query() AS q";
  const auto wrapped = [](const std::string& query) { return "COPY (\n" + query + "\n) TO STDOUT"; };
  const std::string two = "SET application_name = 'probe'; " + probe;
  const std::string insert = "INSERT INTO pg_temp.script_probe VALUES (1) RETURNING current_query()";
  const std::string modifying = "WITH w AS (INSERT INTO pg_temp.script_probe VALUES (2) RETURNING n) " + probe;
  const std::string locking = probe + " FROM pg_temp.script_probe FOR SHARE";
  const struct {
    std::string sql;
    DbRow ignored_binds;
    std::string seen;  // by the server
  } cases[] = {
      {probe, {}, wrapped(probe)},
      {probe + ";", {Cell("unused")}, wrapped(probe)},
      {two, {}, two},
      {insert, {}, insert},
      {modifying, {}, modifying},
      {locking, {}, locking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = all_rows(must_select(c.sql, c.ignored_binds, true));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().at(0), Cell(c.seen));
    EXPECT_EQ(all_rows(must_select("SELECT count(*) FROM pg_prepared_statements", {}, true)),
              (std::vector<DbRow>{{Cell("0")}}));
  }
  // A statement the server refuses fails as the script would, position and all.
  auto bad = veltrane::testing::collect_select(client, "SELECT nope FROM pg_temp.script_probe", {}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "column \"nope\" does not exist");
  EXPECT_EQ(pg::testing::db_error_info(bad.error())->statement_position(), 8);
  auto late = veltrane::testing::collect_select(client, "SELECT 10 / (2000 - g) FROM generate_series(1, 3000) g", {}, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "division by zero");
  EXPECT_EQ(all_rows(must_select("SELECT 2", {}, true)), (std::vector<DbRow>{{Cell("2")}}));
}

// Inside a transaction block a refused query fails with its own error on
// both paths, not with the aborted block's, and the block stays the user's.
TEST_F(PostgresClientTest, ARefusedQueryInATransactionBlockGivesItsOwnError) {
  for (bool no_prepared : {false, true}) {
    SCOPED_TRACE(no_prepared);
    ASSERT_TRUE(client.connection().batch_execute("BEGIN"));
    auto bad = veltrane::testing::collect_select(client, "SELECT nope", {}, no_prepared);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "column \"nope\" does not exist");
    EXPECT_EQ(PQtransactionStatus(client.connection().raw().handle()), PQTRANS_INERROR);
    ASSERT_TRUE(client.connection().batch_execute("ROLLBACK"));
    EXPECT_EQ(all_rows(must_select("SELECT 6", {}, no_prepared)), (std::vector<DbRow>{{Cell("6")}}));
  }
}

// Batches already handed on stay; the failure ends the select, and the
// connection is idle again.
TEST_F(PostgresClientTest, ACopyFailingMidwayFailsAfterItsFirstBatches) {
  struct CountingSink final : BatchSink {
    Result<void> on_columns(const std::vector<ColumnInfo>&) override { return ok(); }
    Result<void> on_batch(arrow::RecordBatchPtr batch) override {
      rows += batch->num_rows();
      return ok();
    }
    int64_t rows = 0;
  } sink;
  auto failed = client.select("SELECT (10 / (3000 - g))::text FROM generate_series(1, 5000) g", {}, false, sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::DbError);
  EXPECT_EQ(failed.error().display(), "division by zero");
  EXPECT_EQ(sink.rows, 2048);
  // Past a megabyte of rows the reads wait in larger steps, and still end
  // on libpq's own waits.
  sink.rows = 0;
  failed = client.select("SELECT CASE WHEN g = 30000 THEN 1/0 END, repeat('x', 100) FROM generate_series(1, 40000) g",
                         {}, false, sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "division by zero");
  EXPECT_EQ(receive_low_water(), 1);
  EXPECT_EQ(all_rows(must_select("SELECT 5", {}, false)), (std::vector<DbRow>{{Cell("5")}}));
}

TEST_F(PostgresClientTest, UserTypesHaveAnOidButNoName) {
  ASSERT_TRUE(client.connection().batch_execute("CREATE TYPE pg_temp.mood AS ENUM ('happy', 'sad')"));
  auto oid_text = must_select("SELECT 'pg_temp.mood'::regtype::oid", {}, false);
  const uint64_t oid = std::stoull(*all_rows(oid_text).at(0).at(0));
  for (bool no_prepared : {false, true}) {
    auto result = must_select("SELECT 'sad'::pg_temp.mood AS m", {}, no_prepared);
    ASSERT_EQ(result.columns.size(), 1u);
    EXPECT_EQ(result.columns[0], (ColumnInfo{"m", std::nullopt, oid, false}));
    EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell("sad")}}));
  }
}

TEST_F(PostgresClientTest, BindValuesOnlyOnThePreparedPath) {
  auto prepared = must_select("SELECT $1::text AS a, $2::text AS b", {Cell("x"), Cell()}, false);
  EXPECT_EQ(all_rows(prepared), (std::vector<DbRow>{{Cell("x"), Cell()}}));
  auto one_shot = must_select("SELECT '$1' AS a", {Cell("x")}, true);
  EXPECT_EQ(all_rows(one_shot), (std::vector<DbRow>{{Cell("$1")}}));
  auto several = must_select("SELECT 1 AS a; SELECT 2 AS b", {}, true);
  EXPECT_EQ(several.columns.at(0).name, "b");
  EXPECT_EQ(all_rows(several), (std::vector<DbRow>{{Cell("2")}}));
}

// A script's rows are its last statement's, whatever came before them.
TEST_F(PostgresClientTest, AScriptGivesItsLastStatementsRows) {
  const struct {
    const char* name;
    std::string sql;
    std::vector<std::string> columns;
    std::vector<int64_t> sizes;
  } cases[] = {
      {"many rows, then few", "SELECT g AS a FROM generate_series(1, 3000) g; SELECT 'x' AS b, 'y' AS c", {"b", "c"}, {1}},
      {"a setting, then many rows", "SET application_name = 'script'; SELECT g AS n FROM generate_series(1, 2500) g",
       {"n"}, {1024, 1024, 452}},
      {"rows, then a command", "SELECT g AS a FROM generate_series(1, 1500) g; SET application_name = 'after'", {}, {}},
      {"rows, then none", "SELECT 1 AS a; SELECT 2 AS z WHERE false", {"z"}, {}},
      // Long enough for the reads to wait in larger steps.
      {"a setting, then many wide rows",
       "SET application_name = 'script'; SELECT g AS n, repeat('x', 60) AS pad FROM generate_series(1, 20000) g",
       {"n", "pad"},
       [] {
         std::vector<int64_t> sizes(19, 1024);
         sizes.push_back(544);
         return sizes;
       }()},
      {"many wide rows, then few",
       "SELECT g AS a, repeat('x', 60) FROM generate_series(1, 20000) g; SELECT 'x' AS b, 'y' AS c", {"b", "c"}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = must_select(c.sql, {}, true);
    std::vector<std::string> names;
    for (const auto& column : result.columns) names.push_back(column.name);
    EXPECT_EQ(names, c.columns);
    EXPECT_EQ(batch_sizes(result), c.sizes);
    EXPECT_EQ(receive_low_water(), 1);
  }
  // A failing statement after rows fails the script; the connection is idle.
  auto late = veltrane::testing::collect_select(client, "SELECT g FROM generate_series(1, 3000) g; SELECT 1/0", {}, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "division by zero");
  auto bad_row = veltrane::testing::collect_select(client, "SELECT 1; SELECT CASE WHEN g = 2000 THEN 1/0 END FROM generate_series(1, 3000) g", {},
                               true);
  ASSERT_FALSE(bad_row);
  EXPECT_EQ(bad_row.error().display(), "division by zero");
  auto bad_long_row = veltrane::testing::collect_select(client, 
      "SELECT 1; SELECT CASE WHEN g = 15000 THEN 1/0 END, repeat('x', 60) FROM generate_series(1, 20000) g", {}, true);
  ASSERT_FALSE(bad_long_row);
  EXPECT_EQ(bad_long_row.error().display(), "division by zero");
  EXPECT_EQ(receive_low_water(), 1);
  EXPECT_EQ(all_rows(must_select("SELECT 3", {}, true)), (std::vector<DbRow>{{Cell("3")}}));
}

TEST_F(PostgresClientTest, FailuresAreDbErrorsAndTheClientStaysUsable) {
  for (bool no_prepared : {false, true}) {
    auto failed = veltrane::testing::collect_select(client, "SELECT 1/0", {}, no_prepared);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::DbError);
    EXPECT_EQ(failed.error().display(), "division by zero");
    EXPECT_EQ(all_rows(must_select("SELECT 3", {}, no_prepared)), (std::vector<DbRow>{{Cell("3")}}));
  }
  // A failure after rows were produced keeps none of them.
  auto late = veltrane::testing::collect_select(client, "SELECT 10 / (2000 - g) FROM generate_series(1, 3000) g", {}, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "division by zero");
}

TEST_F(PostgresClientTest, NonUtf8CellsAreRefused) {
  // The server then sends é as the single byte 0xE9.
  ASSERT_TRUE(client.connection().batch_execute("SET client_encoding TO 'LATIN1'"));
  auto prepared = veltrane::testing::collect_select(client, "SELECT chr(233)", {}, false);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), "Error reading column.");
  // The one-shot path names the cell, read as COPY or a row at a time; rows
  // count from the statement's first, across batches.
  const struct {
    const char* sql;
    const char* error;
  } one_shot[] = {
      {"SELECT 'a', chr(233)", "Error reading UTF-8 string at row 0, col 1."},
      {"SELECT 1; SELECT 'a', chr(233)", "Error reading UTF-8 string at row 0, col 1."},
      {"SELECT 'a', CASE WHEN g = 1500 THEN chr(233) END FROM generate_series(0, 2000) g",
       "Error reading UTF-8 string at row 1500, col 1."},
      {"SELECT 1; SELECT CASE WHEN g = 1500 THEN chr(233) END FROM generate_series(0, 2000) g",
       "Error reading UTF-8 string at row 1500, col 0."},
      // A row as large as a batch, read on its own.
      {"SELECT 'a', CASE WHEN g = 2 THEN repeat('x', 9000000) || chr(233) END FROM generate_series(0, 3) g",
       "Error reading UTF-8 string at row 2, col 1."},
  };
  for (const auto& c : one_shot) {
    SCOPED_TRACE(c.sql);
    auto failed = veltrane::testing::collect_select(client, c.sql, {}, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
  }
}

TEST_F(PostgresClientTest, CancelStopsARunningSleep) {
  for (bool no_prepared : {false, true}) {
    SCOPED_TRACE(no_prepared);
    expect_cancel_stops_a_sleep(no_prepared);
  }
}

void PostgresClientTest::expect_cancel_stops_a_sleep(bool no_prepared) {
  const std::string sql = "SELECT pg_sleep(60) -- veltrane cancel test";
  auto handle = client.pg_get_cancel();
  ASSERT_TRUE(handle) << handle.error().display();

  std::optional<Result<SelectBatches>> outcome;
  const auto started = std::chrono::steady_clock::now();
  std::thread worker([&] { outcome.emplace(veltrane::testing::collect_select(client, sql, {}, no_prepared)); });

  // Cancel only once the statement runs, else the server has nothing to stop.
  auto watcher = must_connect_client();
  for (int i = 0; i < 500; ++i) {
    // A plain select runs wrapped in a COPY.
    auto active = veltrane::testing::collect_select(watcher, 
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND position($1 in query) > 0", {Cell(sql)},
        false);
    ASSERT_TRUE(active);
    if (all_rows(*active).at(0).at(0) == Cell("1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto sent = PostgresClient::finish_query(std::move(handle), true);
  EXPECT_TRUE(sent) << sent.error().display();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), Error::Kind::DbError);
  EXPECT_EQ(outcome->error().display(), "canceling statement due to user request");
  EXPECT_EQ(all_rows(must_select("SELECT 4", {}, false)), (std::vector<DbRow>{{Cell("4")}}));
}

TEST_F(PostgresClientTest, FinishQueryWithoutHandleOrFlag) {
  EXPECT_TRUE(PostgresClient::finish_query(Result<pg::CancelHandle>(Error::generic("no handle")), true));
  auto handle = client.pg_get_cancel();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(PostgresClient::finish_query(std::move(handle), false));
}

TEST(PostgresClientConnect, TunnelPortReplacesHostAndPort) {
  auto details = pg::testing::server_details();
  const uint16_t port = details.port;
  details.host = "unreachable.invalid";
  details.port = 1;
  auto client = PostgresClient::connect(details, std::nullopt, std::nullopt, port);
  ASSERT_TRUE(client) << client.error().display();
  auto result = veltrane::testing::collect_select(*client, "SELECT inet_server_addr()::text", {}, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(all_rows(*result), (std::vector<DbRow>{{Cell("127.0.0.1/32")}}));

  auto direct = PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), Error::Kind::ConnectionError);
}

}  // namespace
}  // namespace veltrane::database

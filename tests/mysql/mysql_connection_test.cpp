// The MySQL connection layer against the test MariaDB server: session set-up,
// credentials as typed, TLS modes, cells of each type rule, scripts and their
// error ranking, escaping, and bind values that cannot be sent.
#include <unistd.h>

#include "mysql/mysql_test_support.hpp"

namespace veltrane::mysql {
namespace {

using testing::must_connect;
using testing::rows_of;
using testing::server_details;
using testing::server_password;
using Cell = std::optional<std::string>;
using Rows = std::vector<database::DbRow>;

// Gives "ok" for every success, including a statement that has no result set, so it serves only to
// explain a failed assertion.
std::string error_text(const Result<std::optional<SimpleQueryIterator>>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(MysqlConnection, TheSessionRunsInUtcWithUtf8mb4) {
  auto conn = must_connect();
  // The literal holds a two-byte and a three-byte character, so a wrong character set in either
  // direction would change the cell that comes back.
  EXPECT_EQ(rows_of(conn.load("SELECT @@session.time_zone, @@character_set_client, @@character_set_connection, "
                              "@@character_set_results, 'é✓'",
                              {})),
            (Rows{{Cell("+00:00"), Cell("utf8mb4"), Cell("utf8mb4"), Cell("utf8mb4"), Cell("é✓")}}));
}

// The stored password is pAss%zz, where %zz is no valid escape. The attempts below differ only in
// how they spell it, which shows what is decoded and how often.
TEST(MysqlConnection, CredentialsArePercentDecoded) {
  auto admin = must_connect();
  const std::string user = "pct_" + std::to_string(::getpid());
  ASSERT_TRUE(admin.batch_execute("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'; CREATE USER '" + user +
                                  "'@'127.0.0.1' IDENTIFIED BY 'pAss%zz'"));
  auto details = server_details();
  details.user = user;
  // The new user has been granted nothing, so no default database is asked for and the outcome
  // rests on the password alone.
  details.database = "";
  // %41 becomes A and the malformed %zz is kept as typed, which gives pAss%zz.
  EXPECT_TRUE(MysqlConnection::establish_with_params(details, std::string("p%41ss%zz"), false, 0));
  // %25 becomes a percent sign, and the zz after it completes the same password.
  EXPECT_TRUE(MysqlConnection::establish_with_params(details, std::string("pAss%25zz"), false, 0));
  // One pass turns %2541 into %41, so p%41ss%zz is sent and refused. A second pass would give
  // pAss%zz and connect, so this case pins decoding to a single pass.
  auto as_typed = MysqlConnection::establish_with_params(details, std::string("p%2541ss%zz"), false, 0);
  ASSERT_FALSE(as_typed);
  ASSERT_NE(as_typed.error().get_if<result::ConnectionError>(), nullptr);
  EXPECT_NE(as_typed.error().display().find("Access denied"), std::string::npos) << as_typed.error().display();
  auto none = MysqlConnection::establish_with_params(details, std::nullopt, false, 0);
  EXPECT_FALSE(none);
  ASSERT_TRUE(admin.batch_execute("DROP USER '" + user + "'@'127.0.0.1'"));
}

TEST(MysqlConnection, TlsModes) {
  const auto ca = testing::required_env("VELTRANE_TEST_MYSQL_SSL_CA");
  const struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool with_ca;
    bool with_client_cert;
    bool connects;
    // Compared only for cases that connect; a refused connection has no session to ask.
    bool encrypted;
  } cases[] = {
      {"disabled", "DISABLED", true, true, true, false},
      {"required", "REQUIRED", false, false, true, true},
      {"verify identity with the CA", "VERIFY_IDENTITY", true, false, true, true},
      {"verify CA without the CA", "VERIFY_CA", false, false, false, false},
      {"preferred with a client certificate and its key", "PREFERRED", true, true, true, true},
      {"preferred without files", "PREFERRED", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto details = server_details();
    details.sslmode = c.mode;
    if (c.with_ca) details.sslrootcert = ca;
    if (c.with_client_cert) {
      details.sslcert = testing::required_env("VELTRANE_TEST_MYSQL_CLIENT_CERT");
      details.sslkey = testing::required_env("VELTRANE_TEST_MYSQL_CLIENT_KEY");
    }
    auto conn = MysqlConnection::establish_with_params(details, server_password(), false, 0);
    // A mismatch ends the test here, so the continue below is reached only by cases that are meant
    // to be refused.
    ASSERT_EQ(static_cast<bool>(conn), c.connects) << (conn ? "connected" : conn.error().display());
    if (!conn) continue;
    const auto rows = rows_of(conn->load("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}));
    ASSERT_EQ(rows.size(), 1u);
    // The server reports an empty cipher for a plain connection, so a non-empty value means that
    // TLS is in use. The session is asked because PREFERRED may connect either way: encrypted with
    // the files, plain without them.
    EXPECT_EQ(!rows[0].at(1).value_or("").empty(), c.encrypted) << rows[0].at(1).value_or("");
  }
}

TEST(MysqlConnection, CellsOfEachTypeRule) {
  auto conn = must_connect();
  // Row 1 has a value for every type and row 2 has only NULLs besides its id. The table is
  // temporary, so it goes away with the connection and needs no clean-up.
  ASSERT_TRUE(conn.batch_execute(
      "CREATE TEMPORARY TABLE cells (id INT, b1 BIT(1), b3 BIT(3), b8 BIT(8), b64 BIT(64), vb VARBINARY(8), "
      "bl BLOB, g GEOMETRY, tx TEXT, d DECIMAL(5,2));"
      "INSERT INTO cells VALUES (1, 1, 0, 5, 0xFFFFFFFFFFFFFFFF, 'abc', X'00FF', ST_GeomFromText('POINT(1 2)', 4326), "
      "'text é', 1.5), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"));
  auto loaded = conn.load("SELECT b1, b3, b8, b64, vb, bl, g, tx, d FROM cells ORDER BY id", {});
  ASSERT_TRUE(loaded && *loaded) << error_text(loaded);
  // Taken before the result is moved into rows_of below, after which loaded must not be read.
  const auto columns = (*loaded)->columns();
  ASSERT_EQ(columns.size(), 9u);
  EXPECT_EQ(columns[4], (database::ColumnInfo{"vb", std::nullopt, 253, true}));
  EXPECT_EQ(columns[5], (database::ColumnInfo{"bl", std::nullopt, 252, true}));
  // Geometry is not marked binary although it is no plain text; its cell below is the readable
  // POINT(1 2), while the two binary columns give hex.
  EXPECT_EQ(columns[6], (database::ColumnInfo{"g", std::nullopt, 255, false}));
  EXPECT_FALSE(columns[7].is_binary);
  // BIT cells are padded with zeros to the declared width: 0 in BIT(3) is 000 and 5 in BIT(8) is
  // 00000101. Binary bytes become lower-case hex, so 'abc' is 0x616263, and DECIMAL(5,2) shows 1.5
  // as 1.50. DbRow(9) is nine empty cells, the row of NULLs.
  EXPECT_EQ(rows_of(std::move(loaded)),
            (Rows{{Cell("1"), Cell("000"), Cell("00000101"), Cell(std::string(64, '1')), Cell("0x616263"), Cell("0x00ff"),
                   Cell("POINT(1 2)"), Cell("text é"), Cell("1.50")},
                  database::DbRow(9)}));
}

TEST(MysqlConnection, TextOfABinaryCollationIsText) {
  auto conn = must_connect();
  // utf8mb4_bin (as JSON and UUID columns have) sets the binary flag too.
  auto loaded = conn.load("SELECT CONVERT('{\"a\": 1}' USING utf8mb4) COLLATE utf8mb4_bin AS j", {});
  ASSERT_TRUE(loaded && *loaded) << error_text(loaded);
  // The binary flag alone must not decide: if it did, this text would be marked binary and could
  // come back as hex like a VARBINARY cell.
  EXPECT_FALSE((*loaded)->columns()[0].is_binary);
  EXPECT_EQ(rows_of(std::move(loaded)), (Rows{{Cell("{\"a\": 1}")}}));
}

TEST(MysqlConnection, TextThatIsNotUtf8FailsTheRow) {
  auto conn = must_connect();
  // Results unconverted: the latin1 byte 0xFF reaches the client as it is.
  ASSERT_TRUE(conn.batch_execute("SET character_set_results = NULL"));
  // The byte 0xFF occurs in no valid UTF-8 text. The statement itself succeeds, and the error
  // appears only when the row is fetched.
  auto loaded = conn.load("SELECT CONVERT(X'FF' USING latin1) AS t", {});
  ASSERT_TRUE(loaded && *loaded) << error_text(loaded);
  auto row = (*loaded)->next();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().display(), "not valid utf-8");
  EXPECT_EQ(row.error().kind(), Error::Kind::DbError);
}

// Each statement's rows, or nothing for a statement without a result set;
// the script's error as the last entry's text when it fails.
struct ScriptResults {
  // An empty Rows means a result set without rows, which is not the same as nullopt for a
  // statement such as SET.
  std::vector<std::optional<Rows>> statements;
  // Empty when the script was read to its end. A statement that fails while its rows are being
  // read adds no entry to statements.
  std::string error;
};

// Drives the stream in the order it needs: next_statement first, then rows() until it is
// exhausted, then next_statement again. Whichever step fails, the statements completed so far are
// returned with the error.
ScriptResults read_script(MysqlConnection& conn, const std::string& script) {
  ScriptResults read;
  auto stream = conn.multi_statement_load(script);
  // A script may already be refused when it is opened, before any statement can be stepped to;
  // that gives an error with no statements.
  if (!stream) return {{}, stream.error().display()};
  for (;;) {
    auto more = stream->next_statement();
    if (!more) return {std::move(read.statements), more.error().display()};
    // A false value is the regular end of the script, unlike the error handled above.
    if (!*more) return read;
    // No row source means that the statement has no result set, which is recorded as nullopt.
    if (!stream->rows()) {
      read.statements.emplace_back();
      continue;
    }
    Rows rows;
    for (;;) {
      auto row = stream->rows()->next();
      if (!row) return {std::move(read.statements), row.error().display()};
      // An empty optional marks the end of this statement's rows, not of the script.
      if (!*row) break;
      rows.push_back(std::move(**row));
    }
    read.statements.emplace_back(std::move(rows));
  }
}

// A script's statements come one after the other, each with its own rows;
// whatever happens, the connection ends idle and out of multi-statement mode
// (a second statement is then a syntax error).
TEST(MysqlConnection, ScriptsStreamEachStatementAndRankTheirErrors) {
  auto conn = must_connect();
  // The first load must fail: with multi-statement mode still on, the server would accept the
  // second SELECT. The second load then shows that no unread result blocks the connection.
  const auto expect_idle_single_statement_mode = [&] {
    const auto single = conn.load("SELECT 1; SELECT 2", {});
    ASSERT_FALSE(single);
    EXPECT_NE(single.error().display().find("SQL syntax"), std::string::npos) << single.error().display();
    EXPECT_EQ(rows_of(conn.load("SELECT 'still usable'", {})), (Rows{{Cell("still usable")}}));
  };
  const struct {
    const char* script;
    std::vector<std::optional<Rows>> statements;
    const char* error;  // found in the failure's text
  } cases[] = {
      {"SELECT 1 AS a; SET @x = 1; SELECT 2 AS b, @x", {Rows{{Cell("1")}}, std::nullopt, Rows{{Cell("2"), Cell("1")}}},
       ""},
      {"SELECT 1 AS a; SET @x = 2", {Rows{{Cell("1")}}, std::nullopt}, ""},
      {"SELECT 1 AS a FROM seq_1_to_3 WHERE seq > 5", {Rows{}}, ""},
      {"SELECT * FROM veltrane_no_such_table; SELECT 1", {}, "veltrane_no_such_table"},
      // The failing statement's error, after the first statement's rows.
      {"SELECT 1; SELECT * FROM veltrane_no_such_table; SELECT 3", {Rows{{Cell("1")}}}, "veltrane_no_such_table"},
  };
  // The cases share one connection, so each also starts from whatever state the one before it left
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto read = read_script(conn, c.script);
    EXPECT_EQ(read.statements, c.statements);
    // An empty text stands for a script that must succeed. Searching for it would match any error,
    // so that case is compared for equality instead.
    if (*c.error) {
      EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    } else {
      EXPECT_EQ(read.error, "");
    }
    expect_idle_single_statement_mode();
  }
  // A statement whose rows are left unread, then a script dropped halfway
  // through a statement's rows.
  {
    // Only one of the 50,000 rows is read, so next_statement has to discard the rest before it
    // reaches the row 'next'.
    auto stream = conn.multi_statement_load("SELECT seq FROM seq_1_to_50000; SELECT 'next' AS n; SELECT 3");
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->next_statement().value());
    ASSERT_TRUE(stream->rows()->next().value());
    ASSERT_TRUE(stream->next_statement().value());
    EXPECT_EQ(stream->rows()->next().value(), std::optional<database::DbRow>(database::DbRow{Cell("next")}));
    ASSERT_TRUE(stream->next_statement().value());
    // The third statement's row is read but not the end of its rows. The stream is destroyed at
    // the closing brace in that state and must leave the connection idle for the check that
    // follows.
    ASSERT_TRUE(stream->rows()->next().value());
  }
  expect_idle_single_statement_mode();
  // The first statement succeeds and its rows are of no interest here; the error of the second
  // must still be reported, not lost behind that success.
  const auto failed = conn.batch_execute("SELECT 1; SELECT * FROM veltrane_no_such_table; SELECT 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::DbError);
  EXPECT_NE(failed.error().display().find("veltrane_no_such_table"), std::string::npos) << failed.error().display();
  expect_idle_single_statement_mode();
}

TEST(MysqlConnection, BindValuesAreRefusedBeforeAnythingIsSent) {
  auto conn = must_connect();
  // The statement would leave a trace in the session if it ran. @v reads as NULL afterwards on the
  // same connection, so nothing was executed.
  const auto refused = conn.load("SET @v = 'sent'", {Cell("x")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::GenericError);
  EXPECT_NE(refused.error().display().find("bind values"), std::string::npos) << refused.error().display();
  EXPECT_EQ(rows_of(conn.load("SELECT @v", {})), (Rows{{Cell()}}));
}

TEST(MysqlConnection, EscapedTextsReadBackAsTyped) {
  auto conn = must_connect();
  const std::string quotes(5, '\'');
  auto five = conn.escape_string(quotes);
  ASSERT_TRUE(five);
  // Each of the five quotes takes two bytes once escaped, with nothing added around them: the
  // caller supplies the enclosing quotes.
  EXPECT_EQ(five->size(), 10u);
  auto empty = conn.escape_string("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(conn.escape_string("it's a \\ \"test\"\n").value(), "it\\'s a \\\\ \\\"test\\\"\\n");

  // The explicit length of 8 keeps the NUL byte and what follows it; built from the literal alone,
  // the string would end after "nul".
  const std::string texts[] = {"it's", "back\\slash", "\"double\"", std::string("nul\0byte", 8), "", quotes, "é ✓ '"};
  // With NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so \' would end the literal
  // early and a quote has to be doubled instead. The escaping must therefore follow the session's
  // current mode, which changes here on an open connection.
  for (const char* sql_mode : {"''", "'NO_BACKSLASH_ESCAPES'"}) {
    SCOPED_TRACE(sql_mode);
    ASSERT_TRUE(conn.batch_execute(std::string("SET SESSION sql_mode = ") + sql_mode));
    // An error left by a failed statement is cleared before escaping.
    ASSERT_FALSE(conn.load("SELECT * FROM veltrane_no_such_table", {}));
    for (const auto& text : texts) {
      auto escaped = conn.escape_string(text);
      ASSERT_TRUE(escaped) << escaped.error().display();
      // The server parses the escaped text as a literal, so equality with the original covers both
      // modes without fixing the exact escaped form.
      EXPECT_EQ(rows_of(conn.load("SELECT '" + *escaped + "'", {})), (Rows{{Cell(text)}})) << *escaped;
    }
  }
}

}  // namespace
}  // namespace veltrane::mysql

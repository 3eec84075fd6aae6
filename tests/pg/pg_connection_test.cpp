// The PostgreSQL layer against the real test server.
#include <gtest/gtest.h>

#include "pg_test_support.hpp"

namespace veltrane::pg {
namespace {

using result::DatabaseErrorKind;
using testing::db_error_info;
using testing::db_error_kind;
using testing::must_connect;
using testing::server_params;

std::string single_value(PgConnection& conn, const std::string& sql) {
  auto result = conn.simple_query(sql);
  if (!result) throw std::runtime_error(result.error().display());
  if (result->num_rows() != 1 || result->is_null(0, 0)) throw std::runtime_error("no single value for " + sql);
  return std::string(*result->value(0, 0));
}

TEST(PgConnectionOpen, FailuresAreConnectionErrors) {
  auto missing_db = server_params();
  missing_db.database = "veltrane_no_such_database";
  auto refused = PgConnection::establish_with_params(missing_db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::ConnectionError);
  EXPECT_NE(refused.error().display().find("database \"veltrane_no_such_database\" does not exist"),
            std::string::npos)
      << refused.error().display();

  auto nul = server_params();
  nul.user = std::string("te\0ster", 7);
  auto bad_text = PgConnection::establish_with_params(nul);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind(), Error::Kind::ConnectionError);
  EXPECT_EQ(bad_text.error().display(), "nul byte found in provided data at position: 2");

  // A database name is never read as a connection string.
  auto as_url = server_params();
  as_url.database = "host=nowhere.invalid dbname=postgres";
  auto url = PgConnection::establish_with_params(as_url);
  ASSERT_FALSE(url);
  EXPECT_NE(url.error().display().find("does not exist"), std::string::npos) << url.error().display();
}

TEST(PgConnectionOpen, SessionRunsInUtcWithUtf8) {
  auto conn = must_connect();
  EXPECT_EQ(single_value(conn, "SHOW TIME ZONE"), "UTC");
  EXPECT_EQ(single_value(conn, "SHOW client_encoding"), "UTF8");
}

TEST(PgConnectionTls, SelfSignedServerCertificate) {
  const std::string cert = testing::required_env("VELTRANE_TEST_SERVICES") + "/tls/server.crt";
  struct Case {
    const char* sslmode;
    std::optional<std::string> rootcert;
    bool connects;
  };
  const Case cases[] = {
      {"require", std::nullopt, true},     // encrypted, certificate not checked
      {"verify-full", cert, true},         // trusted explicitly, name matches 127.0.0.1
      {"verify-ca", std::string("/nonexistent/root.crt"), false},
      {"disable", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sslmode);
    auto params = server_params();
    params.sslmode = c.sslmode;
    params.sslrootcert = c.rootcert;
    auto conn = PgConnection::establish_with_params(params);
    ASSERT_EQ(conn.ok(), c.connects) << (conn ? std::string() : conn.error().display());
    if (!conn) {
      EXPECT_EQ(conn.error().kind(), Error::Kind::ConnectionError);
      continue;
    }
    const bool tls = std::string(c.sslmode) != "disable";
    EXPECT_EQ(PQsslInUse(conn->raw().handle()), tls ? 1 : 0);
    EXPECT_EQ(single_value(*conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), tls ? "t" : "f");
  }
}

class PgConnectionTest : public ::testing::Test {
 protected:
  PgConnection conn = must_connect();

  Error must_fail_prepared(const std::string& sql) {
    auto r = conn.with_prepared_query(sql, {});
    if (r) throw std::runtime_error("expected a failure of " + sql);
    return std::move(r).error();
  }
  Error must_fail_simple(const std::string& sql) {
    auto r = conn.simple_query(sql);
    if (r) throw std::runtime_error("expected a failure of " + sql);
    return std::move(r).error();
  }
  void expect_usable() { EXPECT_EQ(single_value(conn, "SELECT 'still here'"), "still here"); }
};

TEST_F(PgConnectionTest, ConstraintViolationsCarryTheirKindAndFields) {
  ASSERT_TRUE(conn.batch_execute(
      "CREATE TEMP TABLE parent(id int PRIMARY KEY);"
      "CREATE TEMP TABLE child(id int PRIMARY KEY, parent_id int REFERENCES parent(id), "
      "  label text NOT NULL, qty int CONSTRAINT qty_positive CHECK (qty > 0));"
      "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1, 1, 'a', 1);"));
  struct Case {
    const char* sql;
    DatabaseErrorKind kind;
    const char* message;
    const char* constraint;  // null: none
  };
  const Case cases[] = {
      {"INSERT INTO child VALUES (1, 1, 'b', 1)", DatabaseErrorKind::UniqueViolation,
       "duplicate key value violates unique constraint \"child_pkey\"", "child_pkey"},
      {"INSERT INTO child VALUES (2, 99, 'b', 1)", DatabaseErrorKind::ForeignKeyViolation,
       "insert or update on table \"child\" violates foreign key constraint \"child_parent_id_fkey\"",
       "child_parent_id_fkey"},
      {"INSERT INTO child VALUES (3, 1, NULL, 1)", DatabaseErrorKind::NotNullViolation,
       "null value in column \"label\" of relation \"child\" violates not-null constraint", nullptr},
      {"INSERT INTO child VALUES (4, 1, 'c', 0)", DatabaseErrorKind::CheckViolation,
       "new row for relation \"child\" violates check constraint \"qty_positive\"", "qty_positive"},
      {"SELECT 1/0", DatabaseErrorKind::Unknown, "division by zero", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    for (bool prepared : {true, false}) {
      Error error = prepared ? must_fail_prepared(c.sql) : must_fail_simple(c.sql);
      EXPECT_EQ(error.kind(), Error::Kind::DbError);
      EXPECT_EQ(db_error_kind(error), c.kind);
      // Only the primary message reaches the text; the rest stays in the fields.
      EXPECT_EQ(error.display(), c.message);
      const auto* info = db_error_info(error);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->constraint_name(), c.constraint ? std::optional<std::string>(c.constraint) : std::nullopt);
      if (c.kind != DatabaseErrorKind::Unknown) {
        EXPECT_EQ(info->table_name(), "child");
      }
      expect_usable();
    }
  }
  auto fk = must_fail_simple("INSERT INTO child VALUES (2, 99, 'b', 1)");
  EXPECT_EQ(db_error_info(fk)->details(), "Key (parent_id)=(99) is not present in table \"parent\".");
  auto nn = must_fail_simple("INSERT INTO child VALUES (3, 1, NULL, 1)");
  EXPECT_EQ(db_error_info(nn)->column_name(), "label");
}

TEST_F(PgConnectionTest, SyntaxErrorsGiveTheirPositionAndHint) {
  auto error = must_fail_simple("SELECT * FROM veltrane_missing_table");
  EXPECT_EQ(error.display(), "relation \"veltrane_missing_table\" does not exist");
  const auto* info = db_error_info(error);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->statement_position(), 15);
  EXPECT_EQ(info->hint(), std::nullopt);

  auto hinted = must_fail_prepared("SELECT lenght('x')");
  EXPECT_EQ(db_error_info(hinted)->hint(),
            "No function matches the given name and argument types. You might need to add explicit type casts.");
  EXPECT_EQ(db_error_info(hinted)->statement_position(), 8);
}

TEST_F(PgConnectionTest, EmptyQueryOnBothPaths) {
  for (const char* sql : {"", "   ", "-- only a comment"}) {
    SCOPED_TRACE(sql);
    for (bool prepared : {true, false}) {
      Error error = prepared ? must_fail_prepared(sql) : must_fail_simple(sql);
      EXPECT_EQ(error.display(), "Received an empty query");
      EXPECT_EQ(db_error_kind(error), DatabaseErrorKind::Unknown);
      expect_usable();
    }
  }
}

TEST_F(PgConnectionTest, NulBytesAreRefusedBeforeAnythingIsSent) {
  const std::string query("S\0LECT 1", 8);
  for (bool prepared : {true, false}) {
    Error error = prepared ? must_fail_prepared(query) : must_fail_simple(query);
    EXPECT_EQ(error.kind(), Error::Kind::DbError);
    EXPECT_EQ(error.display(), "nul byte found in provided data at position: 1");
  }
  auto bind = conn.with_prepared_query("SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().display(), "nul byte found in provided data at position: 1");
  expect_usable();
}

TEST_F(PgConnectionTest, NoticesAreDropped) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto done = conn.batch_execute(
      "DO $$ BEGIN RAISE NOTICE 'veltrane notice'; RAISE WARNING 'veltrane warning'; END $$;"
      "DROP TABLE IF EXISTS pg_temp.veltrane_never_there;");
  auto prepared = conn.with_prepared_query("DO $$ BEGIN RAISE NOTICE 'veltrane notice'; END $$", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(done) << done.error().display();
  EXPECT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

TEST_F(PgConnectionTest, OneShotTextGivesTheLastStatementsRows) {
  auto result = conn.simple_query("SELECT 1 AS first; SELECT 'two' AS second, 3 AS third");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->num_fields(), 2u);
  EXPECT_EQ(result->column_names(), (std::vector<std::optional<std::string>>{"second", "third"}));
  EXPECT_EQ(result->value(0, 0), "two");
  // The prepared path refuses several statements.
  auto prepared = must_fail_prepared("SELECT 1; SELECT 2");
  EXPECT_EQ(prepared.display(), "cannot insert multiple commands into a prepared statement");
  expect_usable();
}

TEST_F(PgConnectionTest, CopyWithTheClientEndsAndLeavesTheConnectionIdle) {
  ASSERT_TRUE(conn.batch_execute("CREATE TEMP TABLE copied(x int)"));
  for (const char* sql : {"COPY copied FROM STDIN", "COPY (SELECT g FROM generate_series(1, 5000) g) TO STDOUT"}) {
    SCOPED_TRACE(sql);
    for (bool prepared : {true, false}) {
      Error error = prepared ? must_fail_prepared(sql) : must_fail_simple(sql);
      EXPECT_EQ(error.display(), "COPY to or from the client is not supported");
      EXPECT_EQ(db_error_kind(error), DatabaseErrorKind::Unknown);
      expect_usable();
    }
  }
  EXPECT_EQ(single_value(conn, "SELECT count(*) FROM copied"), "0");
}

TEST_F(PgConnectionTest, LostConnectionIsClosedConnection) {
  auto error = must_fail_simple("SELECT pg_terminate_backend(pg_backend_pid())");
  EXPECT_EQ(db_error_kind(error), DatabaseErrorKind::ClosedConnection);
  auto after = conn.with_prepared_query("SELECT 1", {});
  ASSERT_FALSE(after);
  // libpq gives no result handle on a dead connection.
  EXPECT_EQ(db_error_kind(after.error()), std::optional(DatabaseErrorKind::Unknown)) << after.error().debug();
}

TEST_F(PgConnectionTest, PreparedBindsTextParametersAndNull) {
  auto cursor = conn.with_prepared_query("SELECT $1::int + 1, $2::text IS NULL, $3", {"41", std::nullopt, "x"});
  ASSERT_TRUE(cursor) << cursor.error().display();
  const auto& result = cursor->result();
  ASSERT_EQ(result.num_rows(), 1u);
  EXPECT_EQ(result.value(0, 0), "42");
  EXPECT_EQ(result.value(0, 1), "t");
  EXPECT_EQ(result.value(0, 2), "x");
  auto too_few = must_fail_prepared("SELECT $1::int");
  EXPECT_EQ(too_few.display(), "bind message supplies 0 parameters, but prepared statement \"\" requires 1");
}

}  // namespace
}  // namespace veltrane::pg

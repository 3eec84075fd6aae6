// Connection parameters of the test PostgreSQL server (from the test
// services' environment) and a flat view of a select's cells. A missing
// service is a failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow/array.hpp"
#include "database/postgres_client.hpp"
#include "pg/connection/pg_connection.hpp"

namespace veltrane::pg::testing {

// An unset variable and an empty one both throw, so the failure names the variable instead of
// surfacing later as an odd connection error.
inline std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    throw std::runtime_error(std::string(name) + " is not set: start the test services and source their env file");
  }
  return value;
}

inline ConnectParams server_params() {
  ConnectParams params;
  params.host = required_env("VELTRANE_TEST_PG_HOST");
  // std::stoi throws when the text does not start with a number, so a malformed port also fails
  // here.
  params.port = static_cast<uint16_t>(std::stoi(required_env("VELTRANE_TEST_PG_PORT")));
  params.user = required_env("VELTRANE_TEST_PG_USER");
  params.database = required_env("VELTRANE_TEST_PG_DB");
  return params;
}

inline database::PostgresConnectDetails server_details() {
  const auto p = server_params();
  database::PostgresConnectDetails details;
  details.host = p.host;
  details.port = p.port;
  details.user = p.user;
  details.database = p.database;
  return details;
}

// The default argument is evaluated on each call that omits it, so the environment is read again
// each time. The caller owns the connection moved out of the result.
inline PgConnection must_connect(const ConnectParams& params = server_params()) {
  auto conn = PgConnection::establish_with_params(params);
  if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
  return std::move(*conn);
}

inline database::PostgresClient must_connect_client() {
  // The last argument is the tunnel port; with none given, the host and port in the details are
  // used.
  auto client = database::PostgresClient::connect(server_details(), std::nullopt, std::nullopt, std::nullopt);
  if (!client) throw std::runtime_error("connect failed: " + client.error().display());
  return std::move(*client);
}

// Turns column arrays into rows, in batch order. Batch boundaries are lost, so tests of batch
// sizes must look at the batches themselves.
inline std::vector<database::DbRow> all_rows(const database::SelectBatches& result) {
  std::vector<database::DbRow> rows;
  for (const auto& batch : result.batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      database::DbRow row;
      for (const auto& column : batch->columns()) {
        // The cast is unchecked: every column must really be a string array, whatever its SQL
        // type.
        const auto& text = static_cast<const arrow::StringArray&>(*column);
        // Null is tested first so that SQL NULL becomes an empty optional, distinct from a cell
        // holding "".
        if (text.is_null(r)) row.emplace_back(); else row.emplace_back(std::string(text.value(r)));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The kind of a DbError's database error, or nothing for other errors.
inline std::optional<result::DatabaseErrorKind> db_error_kind(const Error& error) {
  const auto* db = error.get_if<result::Error>();
  if (!db) return std::nullopt;
  const auto* database = db->get_if<result::variants::DatabaseError>();
  if (!database) return std::nullopt;
  return database->kind;
}

// The pointer is borrowed from the error and must not outlive it. It is null when the error is not
// a database error or carries no information.
inline const result::DatabaseErrorInformation* db_error_info(const Error& error) {
  const auto* db = error.get_if<result::Error>();
  const auto* database = db ? db->get_if<result::variants::DatabaseError>() : nullptr;
  return database ? database->info.get() : nullptr;
}

}  // namespace veltrane::pg::testing

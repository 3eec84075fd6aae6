// Connection details of the test MariaDB server (from the test services'
// environment). A missing service is a failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "database/connection_details.hpp"
#include "database/mysql_client.hpp"
#include "mysql/connection/mysql_connection.hpp"

namespace veltrane::mysql::testing {

inline std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    throw std::runtime_error(std::string(name) + " is not set: start the test services and source their env file");
  }
  return value;
}

inline database::ConnectDetailsLoad server_details() {
  database::ConnectDetailsLoad details;
  details.name = "test mariadb";
  details.host = required_env("VELTRANE_TEST_MYSQL_HOST");
  details.port = static_cast<uint16_t>(std::stoi(required_env("VELTRANE_TEST_MYSQL_PORT")));
  details.user = required_env("VELTRANE_TEST_MYSQL_USER");
  details.database = required_env("VELTRANE_TEST_MYSQL_DB");
  details.has_password = true;
  return details;
}

inline std::string server_password() { return required_env("VELTRANE_TEST_MYSQL_PASSWORD"); }

inline MysqlConnection must_connect(const database::ConnectDetailsLoad& details = server_details()) {
  auto conn = MysqlConnection::establish_with_params(details, server_password(), false, 0);
  if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
  return std::move(*conn);
}

inline database::MysqlClient must_connect_client() {
  auto client = database::MysqlClient::connect(server_details(), server_password(), false, 0);
  if (!client) throw std::runtime_error("connect failed: " + client.error().display());
  return std::move(*client);
}

// Every row of a load's result (absent: the statement returned no rows).
inline std::vector<database::DbRow> rows_of(Result<std::optional<SimpleQueryIterator>> loaded) {
  if (!loaded) throw std::runtime_error("query failed: " + loaded.error().display());
  std::vector<database::DbRow> rows;
  if (!*loaded) return rows;
  for (;;) {
    auto row = (*loaded)->next();
    if (!row) throw std::runtime_error("row failed: " + row.error().display());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

}  // namespace veltrane::mysql::testing

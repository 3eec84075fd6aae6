// The saved-connection details of the test MariaDB that the benchmarks'
// environment names (its password comes apart, from VELTRANE_TEST_MYSQL_PASSWORD).
#pragma once

#include "database/connection_secrets.hpp"
#include "select_bench.hpp"

namespace veltrane::bench {

inline database::ConnectDetailsLoad mysql_server_details() {
  const auto server = server_env("MYSQL");
  database::ConnectDetailsLoad details;
  details.name = "bench";
  details.host = server.host;
  details.port = server.port_number();
  details.user = server.user;
  details.database = server.database;
  details.has_password = true;
  return details;
}

}  // namespace veltrane::bench

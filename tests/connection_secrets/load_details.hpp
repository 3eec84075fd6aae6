// Load forms with chosen secret flags, for the connection secrets tests.
#pragma once

#include <cstddef>
#include <utility>

#include "database/connection_details.hpp"

namespace veltrane::database::secrets_test {

// Any kind other than kMysql gives the PostgreSQL alternative. Name, host, port and user are
// constant fillers; the flags are what the tests vary.
inline DbConnectDetailsLoad server(size_t kind, bool has_password, bool ssl, bool ssh, bool passphrase) {
  ConnectDetailsLoad d;
  d.name = "n";
  d.host = "127.0.0.1";
  d.port = 5432;
  d.user = "u";
  d.has_password = has_password;
  d.has_ssl_password = ssl;
  d.has_ssh_password = ssh;
  d.has_ssh_private_key_passphrase = passphrase;
  using V = decltype(DbConnectDetailsLoad::value);
  // Both alternatives are built from the same struct, so the index says which one to fill. Only
  // one branch runs, so d is moved once.
  return DbConnectDetailsLoad{kind == kMysql ? V(std::in_place_index<kMysql>, std::move(d))
                                             : V(std::in_place_index<kPostgresql>, std::move(d))};
}

inline DbConnectDetailsLoad pg(bool has_password, bool ssl, bool ssh, bool passphrase) {
  return server(kPostgresql, has_password, ssl, ssh, passphrase);
}

}  // namespace veltrane::database::secrets_test

// Connections saved by earlier versions in the settings store, read so the
// front end can import them: the list under "db_connections" and the
// details of each under "db:" plus its id. Only reads; logs nothing.
//
// The store is reached through a read function (a copy of the value under
// a key, or none) so this library does not depend on the store's own; the
// caller holds the connection manager's read lock around the listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "database/connection_details.hpp"

namespace veltrane::database {

// One element of the legacy list, read from {"connId","name","type"} or from
// [connId, name, type].
struct ConnId {
  std::string conn_id;
  std::string name;
  ConnectionType type = ConnectionType::Postgresql;
};
constexpr auto json_record(ConnId*) {
  using namespace veltrane::json;
  return record<ConnId>("ConnId", field("connId", &ConnId::conn_id), field("name", &ConnId::name),
                        field("type", &ConnId::type));
}

using LegacyStoreRead = std::function<std::optional<nlohmann::json>(const std::string& key)>;

inline constexpr const char* kLegacyConnectionsKey = "db_connections";
inline constexpr const char* kLegacyMissingDetails = "Could not load connection. Please re-add it.";
inline constexpr const char* kLegacyUnexpectedFormat = "Unexpected format for saved connection.";

// ConnectionManager::_list_saved_connection_ids_legacy and
// ConnectionManager::load_connection_details_legacy are defined here too.

// Every listed connection with its details, in list order; the first id
// whose details fail to load fails the whole listing.
Result<std::vector<DbConnectDetailsWithId>> list_saved_connections_legacy(const LegacyStoreRead& read);

}  // namespace veltrane::database

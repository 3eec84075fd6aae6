/*
 * Turns saved-connection records from a JSON store into typed details, reading the id list first
 * and then one record per id through the same read function. A missing or malformed list counts as
 * no connections, while a missing or malformed record is an error.
 */
#include "database/legacy_connections.hpp"

#include <algorithm>

#include "database/connection_manager.hpp"

namespace veltrane::database {

std::vector<ConnId> ConnectionManager::_list_saved_connection_ids_legacy(const LegacyStoreRead& read) {
  const auto value = read(kLegacyConnectionsKey);
  if (!value) return {};
  auto ids = json::from_value<std::vector<ConnId>>(*value);
  if (!ids) return {};
  std::vector<ConnId> kept;
  for (auto& id : *ids) {
    // Id, name and type must all match to count as a repeat, so one id listed under two names is
    // kept twice and its details are loaded twice.
    const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const ConnId& k) {
      return k.conn_id == id.conn_id && k.name == id.name && k.type == id.type;
    });
    if (!repeat) kept.push_back(std::move(id));
  }
  return kept;
}

Result<DbConnectDetailsLoad> ConnectionManager::load_connection_details_legacy(const LegacyStoreRead& read,
                                                            const std::string& conn_id) {
  const auto value = read("db:" + conn_id);
  if (!value) return Error::generic(kLegacyMissingDetails);
  // Tried before the untagged form, so a record that parses both ways keeps its tagged reading.
  if (auto tagged = json::from_value<DbConnectDetailsLoad>(*value)) return std::move(*tagged);
  // The oldest form: a PostgreSQL record without "type".
  if (auto plain = json::from_value<ConnectDetailsLoad>(*value)) {
    DbConnectDetailsLoad details;
    // The record names no type, so the alternative is picked by index here.
    details.value.emplace<kPostgresql>(std::move(*plain));
    return details;
  }
  return Error::generic(kLegacyUnexpectedFormat);
}

Result<std::vector<DbConnectDetailsWithId>> list_saved_connections_legacy(const LegacyStoreRead& read) {
  std::vector<DbConnectDetailsWithId> out;
  for (const auto& id : ConnectionManager::_list_saved_connection_ids_legacy(read)) {
    auto details = ConnectionManager::load_connection_details_legacy(read, id.conn_id);
    if (!details) return std::move(details).error();
    out.push_back(DbConnectDetailsWithId{id.conn_id, std::move(*details)});
  }
  return out;
}

}  // namespace veltrane::database

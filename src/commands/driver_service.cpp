#include "commands/driver_service.hpp"

#include "database/duckdb_client.hpp"
#include "db/connection_commands.hpp"

namespace veltrane::commands {

Work<void> DbDriverService::set_named_collections(AppHandle&, DbState state, std::string conn_id, Opt client_id,
                                                  std::string named_collections_xml) {
  return db::set_named_collections(std::move(state), std::move(conn_id), std::move(client_id),
                                   std::move(named_collections_xml));
}

Work<std::vector<std::string>> DbDriverService::get_duckdb_query_cache_type_casts(
    AppHandle&, std::vector<python_manager::QueryCacheTypeCastsColumnInput> columns) {
  return database::get_duckdb_query_cache_type_casts(std::move(columns));
}

}  // namespace veltrane::commands

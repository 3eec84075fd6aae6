// The database drivers' own commands: hands each to its body.
#pragma once

#include "commands/services.hpp"

namespace veltrane::commands {

class DbDriverService : public DriverService {
 public:
  Work<void> set_named_collections(AppHandle& app, DbState state, std::string conn_id, Opt client_id,
                                   std::string named_collections_xml) override;
  Work<std::vector<std::string>> get_duckdb_query_cache_type_casts(
      AppHandle& app, std::vector<python_manager::QueryCacheTypeCastsColumnInput> columns) override;
};

}  // namespace veltrane::commands

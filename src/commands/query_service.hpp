// The query commands' service: hands each command to its body in db/.
// select and clear_result_cache stay with the base until result delivery
// is in the build.
#pragma once

#include "commands/services.hpp"

namespace veltrane::commands {

class DbQueryService : public QueryService {
 public:
  Work<nlohmann::json> select_internal(AppHandle& app, DbState state, std::string conn_id, std::string query,
                                       database::DbRow bind_values, std::string operation_id,
                                       Opt client_id) override;
  Work<void> execute_batch(AppHandle& app, DbState state, std::string conn_id, std::string query,
                           std::string operation_id, Opt client_id) override;
  Work<void> cancel_db_operation(AppHandle& app, DbState state, std::string operation_id) override;
};

}  // namespace veltrane::commands

// The query commands' service: hands each command to its body in db/.
#pragma once

#include "commands/services.hpp"

namespace veltrane::commands {

class DbQueryService : public QueryService {
 public:
  Work<void> select(AppHandle& app, DbState state, std::string conn_id, std::string query,
                    database::DbRow bind_values, std::string operation_id, Opt client_id, bool persist,
                    db::QueryResultDir dir, bool no_prepared_statements) override;
  Work<nlohmann::json> select_internal(AppHandle& app, DbState state, std::string conn_id, std::string query,
                                       database::DbRow bind_values, std::string operation_id,
                                       Opt client_id) override;
  Work<void> execute_batch(AppHandle& app, DbState state, std::string conn_id, std::string query,
                           std::string operation_id, Opt client_id) override;
  Work<void> cancel_db_operation(AppHandle& app, DbState state, std::string operation_id) override;
  Work<void> clear_result_cache(AppHandle& app, std::string operation_id, db::QueryResultDir dir) override;
  std::optional<Result<void>> clear_result_cache_at_once(AppHandle& app, const std::string& operation_id,
                                                         db::QueryResultDir dir) override;
};

}  // namespace veltrane::commands

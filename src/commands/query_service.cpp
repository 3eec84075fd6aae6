#include "commands/query_service.hpp"

#include "db/query_commands.hpp"

namespace veltrane::commands {

Work<void> DbQueryService::select(AppHandle& app, DbState state, std::string conn_id, std::string query,
                                  database::DbRow bind_values, std::string operation_id, Opt client_id, bool persist,
                                  db::QueryResultDir dir, bool no_prepared_statements) {
  auto running = db::select(app, std::move(state), std::move(conn_id), std::move(query), std::move(bind_values),
                            std::move(operation_id), std::move(client_id), persist, dir, no_prepared_statements);
  co_return co_await std::move(running);
}

Work<nlohmann::json> DbQueryService::select_internal(AppHandle&, DbState state, std::string conn_id,
                                                     std::string query, database::DbRow bind_values,
                                                     std::string operation_id, Opt client_id) {
  auto running = db::select_internal(std::move(state), std::move(conn_id), std::move(query), std::move(bind_values),
                                     std::move(operation_id), std::move(client_id));
  VELTRANE_CO_TRY(result, co_await std::move(running));
  co_return json::to_value(result);
}

Work<void> DbQueryService::execute_batch(AppHandle&, DbState state, std::string conn_id, std::string query,
                                         std::string operation_id, Opt client_id) {
  auto running = db::execute_batch(std::move(state), std::move(conn_id), std::move(query), std::move(operation_id),
                                   std::move(client_id));
  co_return co_await std::move(running);
}

Work<void> DbQueryService::cancel_db_operation(AppHandle&, DbState state, std::string operation_id) {
  auto cancelling = db::cancel_db_operation(std::move(state), std::move(operation_id));
  co_return co_await std::move(cancelling);
}

Work<void> DbQueryService::clear_result_cache(AppHandle& app, std::string operation_id, db::QueryResultDir dir) {
  auto clearing = db::clear_result_cache(app, std::move(operation_id), dir);
  co_return co_await std::move(clearing);
}

std::optional<Result<void>> DbQueryService::clear_result_cache_at_once(AppHandle& app, const std::string& operation_id,
                                                                      db::QueryResultDir dir) {
  return db::clear_result_cache_at_once(app, operation_id, dir);
}

}  // namespace veltrane::commands

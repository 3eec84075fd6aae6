// The mysql_escape_string command: a text escaped by the MySQL client
// library for the connection's character set, to be put between quotes.
// The escape follows the session's sql_mode (NO_BACKSLASH_ESCAPES or not),
// so it is made on the client that will run the statement: the one of
// `client_id`, or the connection's default client without one.
#include "commands/services.hpp"

#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "database/database.hpp"

namespace veltrane::commands {

Work<std::string> DriverService::mysql_escape_string(AppHandle&, DbState state, std::string conn_id, Opt client_id,
                                                     std::string raw_string) {
  auto manager = co_await state.connection_manager->read();
  auto connection = manager->get_connection(conn_id, client_id);
  // The wait below for a running statement must not hold back connects.
  manager.unlock();
  if (!connection) co_return connection.error();
  const auto* mysql = std::get_if<database::DbClient::Mysql>(&connection->db_client.value);
  if (mysql == nullptr) {
    co_return Error::generic("Unexpected state: mysql_escape_string should only be used with MySQL databases.");
  }
  // Waits while a statement holds the main client.
  auto main = co_await mysql->main->lock();
  // A left-over error makes the escape send a query first: a network call.
  auto escape = [&main, text = std::move(raw_string)]() mutable {
    return main->connection().escape_string(std::move(text));
  };
  auto escaping = runtime::blocking(std::move(escape));
  auto escaped = co_await std::move(escaping);
  log::debug("veltrane::db", "mysql escape result: " +
                                 (escaped ? "Ok(" + debug_quoted(*escaped) + ")" : "Err(" + escaped.error().debug() + ")"));
  co_return escaped;
}

}  // namespace veltrane::commands

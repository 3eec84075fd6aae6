#include "mysql/connection/mysql_connection.hpp"

#include <mutex>
#include <vector>

#include "core/log/logger.hpp"
#include "core/utf8.hpp"
#include "result.hpp"

namespace veltrane::mysql {

namespace {

constexpr const char* kOptionsTarget = "veltrane::mysql::connection";
constexpr const char* kLogTarget = "veltrane::mysql::connection::raw";

// The library's global set-up runs once per process, before the first
// handle, under this guard: threads that arrive meanwhile wait. A failure
// is tried again by the next connect.
struct RunOnceGuard {
  std::mutex mutex;
  bool done = false;
};
RunOnceGuard MYSQL_THREAD_UNSAFE_INIT;

Result<void> global_init() {
  std::lock_guard<std::mutex> lock(MYSQL_THREAD_UNSAFE_INIT.mutex);
  if (MYSQL_THREAD_UNSAFE_INIT.done) return ok();
  if (mysql_server_init(0, nullptr, nullptr) != 0) {
    return Error(result::ConnectionError::bad_connection("Unable to perform MySQL global initialization"));
  }
  MYSQL_THREAD_UNSAFE_INIT.done = true;
  return ok();
}

Result<void> set_option(MYSQL* mysql, mysql_option option, const void* value, const char* what) {
  if (mysql_options(mysql, option, value) != 0) {
    return Error(result::ConnectionError::bad_connection(std::string("Unable to set the connection option ") + what));
  }
  return ok();
}

// MariaDB Connector/C has no ssl-mode option. Disabled sends no TLS option at
// all; Preferred passes the files (TLS whenever one is given); Required
// enforces TLS; both verify modes also check the server's certificate.
Result<void> apply_tls(MYSQL* mysql, const ConnectionOptions& options) {
  const TlsMode mode = options.ssl_mode.value_or(TlsMode::Preferred);
  if (mode == TlsMode::Disabled) return ok();
  if (options.ssl_ca) VELTRANE_CHECK(set_option(mysql, MYSQL_OPT_SSL_CA, options.ssl_ca->c_str(), "ssl_ca"));
  if (options.ssl_cert) VELTRANE_CHECK(set_option(mysql, MYSQL_OPT_SSL_CERT, options.ssl_cert->c_str(), "ssl_cert"));
  if (options.ssl_key) VELTRANE_CHECK(set_option(mysql, MYSQL_OPT_SSL_KEY, options.ssl_key->c_str(), "ssl_key"));
  const my_bool yes = 1;
  if (mode == TlsMode::Required || mode == TlsMode::VerifyCa || mode == TlsMode::VerifyIdentity) {
    VELTRANE_CHECK(set_option(mysql, MYSQL_OPT_SSL_ENFORCE, &yes, "ssl_enforce"));
  }
  if (mode == TlsMode::VerifyCa || mode == TlsMode::VerifyIdentity) {
    VELTRANE_CHECK(set_option(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes, "ssl_verify_server_cert"));
  }
  return ok();
}

const char* optional_c_str(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

Result<MysqlConnection> MysqlConnection::establish_with_params(const database::ConnectDetailsLoad& details,
                                                               std::optional<std::string> password, bool use_tunnel,
                                                               uint16_t local_port) {
  VELTRANE_TRY(options, ConnectionOptions::from(details, std::move(password), use_tunnel, local_port));
  log::debug(kOptionsTarget, "connection options: " + options.debug());
  VELTRANE_CHECK(global_init());
  VELTRANE_TRY(raw, RawConnection::init());
  MYSQL* mysql = raw.handle();
  VELTRANE_CHECK(set_option(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4", "charset"));
  VELTRANE_CHECK(apply_tls(mysql, options));

  MYSQL* connected = mysql_real_connect(mysql, optional_c_str(options.host), options.user.c_str(),
                                        optional_c_str(options.password), optional_c_str(options.database),
                                        options.port.value_or(0), optional_c_str(options.unix_socket),
                                        options.client_flags.bits);
  auto message = raw.last_error_message();
  if (connected == nullptr || !message.empty()) {
    if (message.empty()) message = "Unable to connect to the MySQL server";
    return Error(result::ConnectionError::bad_connection(std::move(message)));
  }

  MysqlConnection conn(std::move(raw));
  for (const char* setup : {"SET time_zone = '+00:00';", "SET character_set_client = 'utf8mb4'",
                            "SET character_set_connection = 'utf8mb4'", "SET character_set_results = 'utf8mb4'"}) {
    auto loaded = conn.load(setup, {});
    if (!loaded) {
      // The handle closes with `conn`.
      if (const auto* error = loaded.error().get_if<result::Error>()) {
        return Error(result::ConnectionError::couldnt_setup_configuration(*error));
      }
      return std::move(loaded).error();
    }
  }
  return conn;
}

Result<std::optional<SimpleQueryIterator>> MysqlConnection::load(const std::string& query,
                                                                 database::DbRow bind_values) {
  log::debug(kLogTarget, "simple_query - starting for query: " + query);
  if (!bind_values.empty()) {
    return Error::generic("MySQL queries take no bind values: the query was not sent (" +
                          std::to_string(bind_values.size()) + " given)");
  }
  MYSQL* mysql = raw_.handle();
  log::debug(kLogTarget, "simple_query - calling mysql_real_query");
  mysql_real_query(mysql, query.data(), query.size());
  log::debug(kLogTarget, "simple_query - calling did_an_error_occur");
  VELTRANE_CHECK(raw_.did_an_error_occur());
  log::debug(kLogTarget, "simple_query - calling mysql_use_result");
  ResultHandle result(mysql_use_result(mysql));
  log::debug(kLogTarget, "simple_query - calling did_an_error_occur again");
  VELTRANE_CHECK(raw_.did_an_error_occur());
  log::debug(kLogTarget, "simple_query - calling did_an_error_occur returning query iterator");
  if (!result) return std::optional<SimpleQueryIterator>();
  VELTRANE_TRY(iterator, SimpleQueryIterator::make(std::move(result), mysql, true));
  return std::optional<SimpleQueryIterator>(std::move(iterator));
}

Result<ScriptStream> MysqlConnection::multi_statement_load(const std::string& query) {
  log::debug(kLogTarget, "simple_query_multi - starting for query: " + query);
  return ScriptStream::open(raw_, query);
}

Result<void> MysqlConnection::batch_execute(const std::string& query) {
  VELTRANE_CHECK(raw_.set_multi_statements(true));
  log::debug(kLogTarget, "execute - starting for query: " + query);
  MYSQL* mysql = raw_.handle();
  Result<void> outcome = ok();
  mysql_real_query(mysql, query.data(), query.size());
  outcome = raw_.did_an_error_occur();
  if (outcome) {
    log::debug(kLogTarget, "flush_pending_results - calling consume_current_result");
    outcome = raw_.consume_current_result();
  }
  while (outcome && mysql_more_results(mysql)) {
    log::debug(kLogTarget, "flush_pending_results - calling next_result");
    mysql_next_result(mysql);
    outcome = raw_.did_an_error_occur();
    if (!outcome) break;
    log::debug(kLogTarget, "flush_pending_results - calling consume_current_result");
    outcome = raw_.consume_current_result();
  }
  VELTRANE_CHECK(raw_.set_multi_statements(false));
  return outcome;
}

Result<std::string> MysqlConnection::escape_string(std::string text) {
  MYSQL* mysql = raw_.handle();
  if (!raw_.did_an_error_occur()) {
    // An error left over from an earlier call: a trivial query clears it.
    mysql_query(mysql, "/* mysql-reset */ SELECT 1;");
    ResultHandle(mysql_store_result(mysql));
  }
  if (!raw_.did_an_error_occur()) return Error::generic("Failed to clear connection error state");
  log::debug(kLogTarget, "escape_string - starting for input: " + text);
  // Each byte may become two, and a NUL follows.
  std::vector<char> buffer(text.size() * 2 + 1, '\0');
  log::debug(kLogTarget, "escape_string - calling mysql_real_escape_string");
  const unsigned long length = mysql_real_escape_string(mysql, buffer.data(), text.data(), text.size());
  log::debug(kLogTarget, "escape_string - calling did_an_error_occur");
  VELTRANE_CHECK(raw_.did_an_error_occur());
  if (length == static_cast<unsigned long>(-1) || length >= buffer.size()) {
    return Error::generic("Failed to escape the string for the connection's character set");
  }
  log::debug(kLogTarget, "escape_string - converting escaped bytes to UTF-8 String");
  std::string escaped(buffer.data(), length);
  if (!is_valid_utf8(escaped)) return Error::generic("Failed to convert escaped bytes to UTF-8 String");
  return escaped;
}

}  // namespace veltrane::mysql

#include "mysql/connection/raw.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

#include "core/log/logger.hpp"
#include "core/utf8.hpp"
#include "result.hpp"

namespace veltrane::mysql {

namespace {
constexpr const char* kLogTarget = "veltrane::mysql::connection::raw";
}

Error database_error(std::string message) {
  return result::Error::database(result::DatabaseErrorKind::Unknown, std::move(message));
}

namespace {

// The numbers of a connection that is gone, whatever the library's text
// ("Server has gone away", "Lost connection to server during query", ...).
bool is_lost_connection(unsigned int code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error last_database_error(MYSQL* mysql) {
  const char* message = mysql_error(mysql);
  const auto kind = is_lost_connection(mysql_errno(mysql)) ? result::DatabaseErrorKind::ClosedConnection
                                                           : result::DatabaseErrorKind::Unknown;
  return result::Error::database(kind, lossy_utf8(message ? message : ""));
}

Result<RawConnection> RawConnection::init() {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) {
    return Error(result::ConnectionError::bad_connection("Insufficient memory to allocate connection"));
  }
  return RawConnection(mysql);
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (mysql_) mysql_close(mysql_);
    mysql_ = std::exchange(other.mysql_, nullptr);
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (mysql_) mysql_close(mysql_);
}

std::string RawConnection::last_error_message() const {
  const char* message = mysql_error(mysql_);
  return lossy_utf8(message ? message : "");
}

Result<void> RawConnection::did_an_error_occur() const {
  auto message = last_error_message();
  if (message.empty()) return ok();
  log::debug(kLogTarget, "did_an_error_occur - returning error message: " + message);
  return last_database_error(mysql_);
}

Result<void> RawConnection::consume_current_result() {
  // Read as it comes rather than stored: freeing it reads the rest of its
  // rows one at a time, so a script's large result is never held whole.
  log::debug(kLogTarget, "consume_current_result - calling mysql_use_result");
  ResultHandle result(mysql_use_result(mysql_));
  if (result) {
    log::debug(kLogTarget, "consume_current_result - calling mysql_free_result");
    result.reset();
  }
  log::debug(kLogTarget, "consume_current_result - calling did_an_error_occur");
  return did_an_error_occur();
}

Result<void> RawConnection::set_multi_statements(bool on) {
  mysql_set_server_option(mysql_, on ? MYSQL_OPTION_MULTI_STATEMENTS_ON : MYSQL_OPTION_MULTI_STATEMENTS_OFF);
  return did_an_error_occur();
}

}  // namespace veltrane::mysql

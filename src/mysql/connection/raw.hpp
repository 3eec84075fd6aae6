// Owner of one MariaDB Connector/C connection handle and the error state
// the layer reads after each library call. Blocking; one thread at a time.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace veltrane::mysql {

struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// A database error of kind Unknown whose information is `message` alone.
Error database_error(std::string message);
// The handle's last error (mysql_error's text, invalid UTF-8 replaced), of
// kind ClosedConnection when its number says the connection is gone.
Error last_database_error(MYSQL* mysql);

class RawConnection {
 public:
  // A fresh handle (mysql_init); fails with BadConnection when none can be made.
  static Result<RawConnection> init();

  RawConnection(RawConnection&& other) noexcept : mysql_(std::exchange(other.mysql_, nullptr)) {}
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  MYSQL* handle() const { return mysql_; }

  // mysql_error's text, invalid UTF-8 replaced.
  std::string last_error_message() const;
  // Success when the library reports no error, else a DbError with its text.
  Result<void> did_an_error_occur() const;
  // Reads and frees the current result set, if any, row by row, then checks
  // for errors.
  Result<void> consume_current_result();
  // Switches multi-statement mode and checks for errors.
  Result<void> set_multi_statements(bool on);

 private:
  explicit RawConnection(MYSQL* mysql) : mysql_(mysql) {}
  MYSQL* mysql_;
};

}  // namespace veltrane::mysql

// Owner of one libpq connection handle and the few libpq calls the layer
// makes on it. Blocking; one thread at a time, except the cancel handle.
// Failures are `ConnectionError` (opening) or `DbError` (statements) values
// carrying the driver-level errors of result.hpp.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace veltrane::pg {

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;

struct CancelDeleter {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};
using CancelHandle = std::unique_ptr<PGcancel, CancelDeleter>;

struct ConnectParams {
  std::string database;
  std::string host;
  uint16_t port = 5432;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> sslpassword;
  std::optional<std::string> sslmode;
  std::optional<std::string> sslkey;
  std::optional<std::string> sslcert;
  std::optional<std::string> sslrootcert;
};

// The keyword/value pairs handed to libpq, in order. Without a password no
// "password" key is sent; "sslpassword" is always sent ("0" when none) so
// that libpq never prompts on a terminal for a key passphrase.
std::vector<std::pair<std::string, std::string>> connection_keywords(const ConnectParams& params);

// The connection's last error message, invalid UTF-8 replaced.
std::string last_error_message(const PGconn* conn);

// The message a refused COPY FROM STDIN ends with on the server.
inline constexpr const char* kCopyRefused = "COPY to or from the client is not supported";

bool is_copy_status(ExecStatusType status);

// Reads and releases every result still pending on the connection, ending a
// COPY state on the way (see end_copy), so that it is idle again; `pending`
// is the status of a result just read, which may have begun a COPY. Stops
// early only when the connection fails.
void drain_to_idle(PGconn* conn, ExecStatusType pending = PGRES_COMMAND_OK);

// Drops the server's notices and warnings instead of printing them.
void noop_notice_processor(void* arg, const char* message);

class RawConnection {
 public:
  static Result<RawConnection> establish_with_params(const ConnectParams& params);

  RawConnection(RawConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  PGconn* handle() const { return conn_; }

  // Unchecked result of PQexec; only a missing handle is an error.
  Result<ResultHandle> exec(const std::string& query);
  Result<ResultHandle> prepare(const std::string& name, const std::string& query, int n_params,
                               const Oid* param_types);
  // Prepares and describes in one round trip (a pipeline of the two): the
  // prepare's result, then the describe's (aborted when the prepare failed).
  // The connection has left pipeline mode again when this returns.
  Result<std::pair<ResultHandle, ResultHandle>> prepare_and_describe(const std::string& name,
                                                                      const std::string& query);
  // The whole text as one simple query, its results read by get_result.
  Result<void> send_query(const std::string& query);
  // Text parameters (null entries are SQL NULL), text results.
  Result<void> send_query_prepared(const std::string& name, const std::vector<const char*>& values);
  // The next pending result, or null when the command is complete.
  ResultHandle get_result();
  // Asks the server to stop the running command, then drain_to_idle.
  void cancel_command();
  Result<CancelHandle> pg_get_cancel();

 private:
  explicit RawConnection(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
};

// A text as a C string: fails with InvalidCString at the first NUL byte.
result::Error invalid_c_string(const std::string& text, size_t position);
std::optional<size_t> nul_position(const std::string& text);

}  // namespace veltrane::pg

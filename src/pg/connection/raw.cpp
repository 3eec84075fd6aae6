/*
 * Wraps libpq's connection calls so that failures come back as typed errors and results as owning
 * handles. Names and query texts are searched for a NUL byte before they pass as C strings, which
 * would end there. `exec` and `prepare` wait for their result, while the send functions only start
 * a command, whose results must then be read through `get_result` until it gives null.
 * `drain_to_idle` does that reading for a command given up midway, ending any COPY it meets.
 */
#include "pg/connection/raw.hpp"

#include "core/utf8.hpp"
#include "result.hpp"

namespace veltrane::pg {

// The position is a zero-based byte offset: "ab\0c" gives 2.
std::optional<size_t> nul_position(const std::string& text) {
  const auto pos = text.find('\0');
  if (pos == std::string::npos) return std::nullopt;
  return pos;
}

result::Error invalid_c_string(const std::string& text, size_t position) {
  return result::Error::invalid_c_string(position, text);
}

// Optional settings are left out when absent, which leaves libpq to its own defaults.
// `sslpassword` is the exception: it is sent in either case, with "0" when none is given.
std::vector<std::pair<std::string, std::string>> connection_keywords(const ConnectParams& params) {
  std::vector<std::pair<std::string, std::string>> kv = {
      {"dbname", params.database},
      {"host", params.host},
      {"port", std::to_string(params.port)},
      {"user", params.user},
  };
  const std::pair<const char*, const std::optional<std::string>*> optional_keys[] = {
      {"password", &params.password}, {"sslmode", &params.sslmode},         {"sslkey", &params.sslkey},
      {"sslcert", &params.sslcert},   {"sslrootcert", &params.sslrootcert},
  };
  for (const auto& [key, value] : optional_keys) {
    if (*value) kv.emplace_back(key, **value);
  }
  kv.emplace_back("sslpassword", params.sslpassword ? *params.sslpassword : std::string("0"));
  return kv;
}

// The message is copied, so it outlives the connection; callers may close it right after.
std::string last_error_message(const PGconn* conn) {
  const char* message = PQerrorMessage(conn);
  return lossy_utf8(message ? message : "");
}

// Replaces libpq's default processor, which prints notices to stderr.
void noop_notice_processor(void*, const char*) {}

Result<RawConnection> RawConnection::establish_with_params(const ConnectParams& params) {
  // `kv` must stay alive and unchanged until the connect call returns, because the arrays below
  // hold pointers into its strings.
  const auto kv = connection_keywords(params);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : kv) {
    if (auto pos = nul_position(value)) {
      return Error(result::ConnectionError(result::connection_variants::InvalidCString{*pos, value}));
    }
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // libpq finds the end of both arrays by a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname 0: the database name is never read as a connection string.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return Error(result::ConnectionError::bad_connection("out of memory"));
  // libpq hands out an object even for a failed attempt; it holds the message and must be finished
  // all the same, in that order.
  if (PQstatus(conn) != CONNECTION_OK) {
    auto message = last_error_message(conn);
    PQfinish(conn);
    return Error(result::ConnectionError::bad_connection(std::move(message)));
  }
  return RawConnection(conn);
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this test, assigning an object to itself would close the connection it goes on
  // holding.
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (conn_) PQfinish(conn_);
}

// A command the server rejects still gives a result here; the caller learns of it from the
// result's status. The error below covers only the case where libpq has no result at all.
Result<ResultHandle> RawConnection::exec(const std::string& query) {
  if (auto pos = nul_position(query)) return Error(invalid_c_string(query, *pos));
  ResultHandle result(PQexec(conn_, query.c_str()));
  if (!result) return Error(result::Error::database(result::DatabaseErrorKind::Unknown, last_error_message(conn_)));
  return result;
}

Result<ResultHandle> RawConnection::prepare(const std::string& name, const std::string& query, int n_params,
                                            const Oid* param_types) {
  if (auto pos = nul_position(name)) return Error(invalid_c_string(name, *pos));
  if (auto pos = nul_position(query)) return Error(invalid_c_string(query, *pos));
  ResultHandle result(PQprepare(conn_, name.c_str(), query.c_str(), n_params, param_types));
  if (!result) return Error(result::Error::database(result::DatabaseErrorKind::Unknown, last_error_message(conn_)));
  return result;
}

// Queues both commands and a sync, then reads all the answers together. The first result belongs
// to the prepare and the second to the describe. The second may be empty, and either may hold a
// server error, so the caller checks both.
Result<std::pair<ResultHandle, ResultHandle>> RawConnection::prepare_and_describe(const std::string& name,
                                                                                   const std::string& query) {
  if (auto pos = nul_position(name)) return Error(invalid_c_string(name, *pos));
  if (auto pos = nul_position(query)) return Error(invalid_c_string(query, *pos));
  const auto failed = [this] {
    const auto kind = PQstatus(conn_) == CONNECTION_BAD ? result::DatabaseErrorKind::ClosedConnection
                                                        : result::DatabaseErrorKind::UnableToSendCommand;
    return Error(result::Error::database(kind, last_error_message(conn_)));
  };
  // Refused when the connection is not idle, in which case nothing has been sent.
  if (PQenterPipelineMode(conn_) != 1) return failed();
  std::pair<ResultHandle, ResultHandle> results;
  const bool sent = PQsendPrepare(conn_, name.c_str(), query.c_str(), 0, nullptr) == 1 &&
                    PQsendDescribePrepared(conn_, name.c_str()) == 1 && PQpipelineSync(conn_) == 1;
  if (sent) {
    // Each command's result is followed by a null, and the sync's result
    // ends the pipeline. A connection that breaks on the way gives nulls
    // only; the bound keeps a misbehaving one from looping.
    for (int seen = 0; seen < 16; ++seen) {
      ResultHandle next(PQgetResult(conn_));
      if (!next) {
        // A null on a working connection only separates two commands, so reading goes on.
        if (PQstatus(conn_) == CONNECTION_BAD) break;
        continue;
      }
      if (PQresultStatus(next.get()) == PGRES_PIPELINE_SYNC) break;
      if (!results.first) {
        results.first = std::move(next);
      } else if (!results.second) {
        results.second = std::move(next);
      }
    }
  }
  // Fails only with results still unread, on a connection that is lost.
  (void)PQexitPipelineMode(conn_);
  if (!sent || !results.first) return failed();
  return results;
}

// Only sends: the results wait for `get_result`, and no other command can start until they are
// read to the null.
Result<void> RawConnection::send_query(const std::string& query) {
  if (auto pos = nul_position(query)) return Error(invalid_c_string(query, *pos));
  if (PQsendQuery(conn_, query.c_str()) != 1) {
    // A closed connection reads as such, as a failed PQexec says it.
    const auto kind = PQstatus(conn_) == CONNECTION_BAD ? result::DatabaseErrorKind::ClosedConnection
                                                        : result::DatabaseErrorKind::UnableToSendCommand;
    return Error(result::Error::database(kind, last_error_message(conn_)));
  }
  return ok();
}

// A null pointer among the values is sent as SQL NULL. With no types, lengths or formats given,
// the server infers the types, and each value is text read up to its terminator; the final 0 asks
// for results as text.
Result<void> RawConnection::send_query_prepared(const std::string& name, const std::vector<const char*>& values) {
  if (auto pos = nul_position(name)) return Error(invalid_c_string(name, *pos));
  const int sent = PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                                       nullptr, nullptr, 0);
  if (sent != 1) {
    return Error(result::Error::database(result::DatabaseErrorKind::UnableToSendCommand, last_error_message(conn_)));
  }
  return ok();
}

// Blocks until a result is there; a null handle means the command is complete.
ResultHandle RawConnection::get_result() { return ResultHandle(PQgetResult(conn_)); }

bool is_copy_status(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

namespace {

// In COPY state libpq hands out a result of that status on every call
// until the copy is ended: a copy in is refused (the server then fails the
// command), a copy out is read to its end. False when the connection failed
// on the way, after which no more can be read.
bool end_copy(PGconn* conn, ExecStatusType status) {
  if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
    // Ending with a message makes the server fail the copy, and that error then arrives as an
    // ordinary result.
    if (PQputCopyEnd(conn, kCopyRefused) != 1) return false;
  }
  if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    char* buffer = nullptr;
    int length = 0;
    // A positive length is one row in a buffer libpq allocated, freed here unread. -1 is the end
    // of the copy and -2 an error.
    while ((length = PQgetCopyData(conn, &buffer, 0)) > 0) {
      PQfreemem(buffer);
      buffer = nullptr;
    }
    if (length != -1) return false;
  }
  return true;
}

}  // namespace

// `pending` is the status of a result the caller already holds. If it opened a COPY, that has to
// be ended first, or the loop below would be given the same COPY status again and again. The loop
// repeats the step for each further COPY in the command, and returns early once one cannot be
// ended.
void drain_to_idle(PGconn* conn, ExecStatusType pending) {
  if (is_copy_status(pending) && !end_copy(conn, pending)) return;
  while (ResultHandle next{PQgetResult(conn)}) {
    const auto status = PQresultStatus(next.get());
    if (is_copy_status(status) && !end_copy(conn, status)) return;
  }
}

void RawConnection::cancel_command() {
  // Cancelling is only a request, and the command may finish before it arrives. The drain reads to
  // the end either way, taking in the cancellation error if there is one; without a cancel handle
  // it waits for the full command.
  if (CancelHandle cancel{PQgetCancel(conn_)}) {
    char error[256] = {0};
    (void)PQcancel(cancel.get(), error, sizeof error);
  }
  drain_to_idle(conn_);
}

// The handle is separate from the connection object, and libpq allows a cancel through it from
// another thread while this one is blocked in a read.
Result<CancelHandle> RawConnection::pg_get_cancel() {
  CancelHandle cancel(PQgetCancel(conn_));
  if (!cancel) return Error(result::Error::database(result::DatabaseErrorKind::Unknown, "Unable to create cancel request"));
  return cancel;
}

}  // namespace veltrane::pg

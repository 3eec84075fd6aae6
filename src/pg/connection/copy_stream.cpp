#include "pg/connection/copy_stream.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "pg/connection/pg_result.hpp"

namespace veltrane::pg {

namespace {

// After this much without a slow wait, the stream is large: the socket
// wakes the reader per `kWakeBytes` rather than per server write, and a
// wait for them gives up after `kWaitMs` to read whatever there is (the end
// of the rows, an error).
constexpr size_t kLargeBytes = 1u << 20;
constexpr int kWakeBytes = 64 << 10;
constexpr int kWaitMs = 2;

}  // namespace

Result<CopyStream> CopyStream::open(RawConnection& conn, const std::string& copy, int32_t position_shift) {
  VELTRANE_CHECK(conn.send_query(copy));
  CopyStream stream(conn, position_shift);
  ResultHandle first = conn.get_result();
  if (first && PQresultStatus(first.get()) == PGRES_COPY_OUT) return stream;
  // A failure before the first row: its check reads the command's rest. A
  // COPY that gives anything else is refused the same way.
  stream.done_ = true;
  VELTRANE_CHECK(PgResult::check(std::move(first), conn.handle(), position_shift));
  while (auto rest = conn.get_result()) VELTRANE_CHECK(PgResult::check(std::move(rest), conn.handle()));
  return Error(result::Error::database(result::DatabaseErrorKind::Unknown, "COPY gave no rows"));
}

CopyStream::CopyStream(CopyStream&& other) noexcept
    : conn_(other.conn_),
      position_shift_(other.position_shift_),
      line_(std::exchange(other.line_, nullptr)),
      done_(std::exchange(other.done_, true)),
      bytes_since_wait_(other.bytes_since_wait_),
      batched_wakeups_(std::exchange(other.batched_wakeups_, false)) {}

CopyStream::~CopyStream() {
  release_line();
  set_low_water(false);
  if (done_) return;
  // Dropped mid-stream: stop the COPY, then read what the server still sends
  // up to its error, so that the connection is idle again.
  if (CancelHandle cancel{PQgetCancel(conn_->handle())}) {
    char error[256] = {0};
    (void)PQcancel(cancel.get(), error, sizeof error);
  }
  char* rest = nullptr;
  while (PQgetCopyData(conn_->handle(), &rest, 0) > 0) {
    PQfreemem(rest);
    rest = nullptr;
  }
  while (ResultHandle result{PQgetResult(conn_->handle())}) {
  }
}

void CopyStream::release_line() {
  if (line_) PQfreemem(line_);
  line_ = nullptr;
}

std::shared_ptr<const char> CopyStream::take_line() {
  return std::shared_ptr<const char>(std::exchange(line_, nullptr), [](const char* line) {
    if (line) PQfreemem(const_cast<char*>(line));
  });
}

void CopyStream::set_low_water(bool batched) {
  if (batched == batched_wakeups_) return;
  batched_wakeups_ = batched;
  // Every other reader of the connection waits without a timeout: it must
  // never meet a raised low-water mark.
  const int bytes = batched ? kWakeBytes : 1;
  (void)setsockopt(PQsocket(conn_->handle()), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

int CopyStream::read_line() {
  int length = 0;
  // 0: no whole row has arrived yet.
  while ((length = PQgetCopyData(conn_->handle(), &line_, 1)) == 0) {
    if (!batched_wakeups_) return PQgetCopyData(conn_->handle(), &line_, 0);  // libpq's own wait
    const int fd = PQsocket(conn_->handle());
    int queued = 0;
    // Bytes already waiting (or held decrypted by TLS, which the socket
    // does not show) are read at once; else wait for a larger amount. A
    // wait that times out means the rows slow down or end: libpq's own wait
    // takes over until the next stretch.
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, kWaitMs) == 0) {
        set_low_water(false);
        bytes_since_wait_ = 0;
      }
    }
    if (PQconsumeInput(conn_->handle()) != 1) return -2;
  }
  return length;
}

Result<void> CopyStream::finish_command() {
  done_ = true;
  set_low_water(false);
  // The COPY's own result, then nothing: a failure among them fails the call.
  VELTRANE_CHECK(PgResult::check(conn_->get_result(), conn_->handle(), position_shift_));
  while (auto rest = conn_->get_result()) VELTRANE_CHECK(PgResult::check(std::move(rest), conn_->handle()));
  return ok();
}

Result<std::optional<std::string_view>> CopyStream::next() {
  release_line();
  if (done_) return std::optional<std::string_view>();
  const int length = read_line();
  if (length > 0) {
    bytes_since_wait_ += static_cast<size_t>(length);
    if (bytes_since_wait_ > kLargeBytes) set_low_water(true);
    std::string_view line(line_, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::optional<std::string_view>(line);
  }
  // -1: the rows have ended, by the COPY's end or its failure, which the
  // command's result tells; -2: the connection failed.
  if (length != -1) {
    done_ = true;
    set_low_water(false);
    const auto kind = PQstatus(conn_->handle()) == CONNECTION_BAD ? result::DatabaseErrorKind::ClosedConnection
                                                                 : result::DatabaseErrorKind::Unknown;
    auto error = result::Error::database(kind, last_error_message(conn_->handle()));
    while (ResultHandle result{PQgetResult(conn_->handle())}) {
    }
    return Error(std::move(error));
  }
  VELTRANE_CHECK(finish_command());
  return std::optional<std::string_view>();
}

}  // namespace veltrane::pg

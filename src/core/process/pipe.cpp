/*
 * Moves a child's output from pipe descriptors to line callbacks, and input to it. PipeReader does
 * the raw reads, and LineReader gathers their bytes in one buffer and cuts lines from it.
 * read_lines_until polls two such readers plus a stop descriptor, then passes each ready stream
 * through fill and take_line to its callback. A caller of these steps should empty take_line
 * before the next fill, since one read can complete several lines.
 */
#include "core/process/pipe.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files/write_all.hpp"

namespace veltrane::process {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

void Fd::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // not retried on EINTR: on Linux the descriptor is gone either way
    fd_ = -1;
  }
}

Result<void> PipeWriter::write_all(std::string_view data) {
  if (!fd_.valid()) return Error(IoError::from_errno(EBADF));
  return veltrane::write_all(fd_.get(), data);
}

Result<size_t> PipeReader::read(char* buf, size_t len) {
  if (!fd_.valid()) return Error(IoError::from_errno(EBADF));
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(IoError::last_os_error());
  }
}

Result<std::string> PipeReader::read_to_end() {
  std::string out;
  char buf[LineReader::kBufferSize];
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

bool LineReader::has_line_ready() const {
  return eof_ || buf_.find('\n', std::max(start_, scanned_)) != std::string::npos;
}

// With "ab\r\ncd" buffered, the first call returns "ab" and sets start_ to 4; the second finds no
// LF and sets scanned_ to 6. After "e\n" arrives the search resumes at 6 and returns "cde".
std::optional<std::string> LineReader::take_line() {
  // Bytes already looked at hold no LF: a long line is scanned once.
  const size_t lf = buf_.find('\n', std::max(start_, scanned_));
  if (lf == std::string::npos) {
    scanned_ = buf_.size();
    if (eof_) return take_rest();
    return std::nullopt;
  }
  size_t end = lf;
  if (end > start_ && buf_[end - 1] == '\r') --end;
  std::string line = buf_.substr(start_, end - start_);
  start_ = lf + 1;
  if (start_ >= buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > kBufferSize) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  scanned_ = start_;
  return line;
}

std::optional<std::string> LineReader::take_rest() {
  // A stream ending in LF gives no extra empty line.
  if (start_ >= buf_.size()) return std::nullopt;
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = scanned_ = 0;
  return rest;
}

void LineReader::drop_line() {
  // Erases everything from start_ on, so take_line must have returned nullopt first, or complete
  // buffered lines are lost too.
  buf_.erase(start_);
  scanned_ = start_;
  dropping_ = true;
}

Result<size_t> LineReader::fill(size_t len) {
  char chunk[kBufferSize];
  // A `len` of 0 would read as end of stream, so callers pass a positive one.
  VELTRANE_TRY(n, reader_.read(chunk, std::min(len, sizeof chunk)));
  if (n == 0) {
    eof_ = true;
    dropping_ = false;
    return n;
  }
  std::string_view read(chunk, n);
  if (dropping_) {
    const size_t lf = read.find('\n');
    // Returns the count read although nothing was kept, because 0 would mean the end.
    if (lf == std::string_view::npos) return n;
    read.remove_prefix(lf + 1);
    dropping_ = false;
  }
  buf_.append(read);
  return n;
}

Result<std::optional<std::string>> LineReader::next_line() {
  while (true) {
    if (auto line = take_line()) return line;
    if (eof_) return std::optional<std::string>();
    VELTRANE_CHECK(fill());
  }
}

namespace {

PipeReader& closed_reader() {
  static PipeReader none;
  return none;
}

struct PolledStream {
  // A null reader is replaced by the closed one since LineReader needs a reference; `fd` uses
  // `open`, which is declared before it.
  PolledStream(PipeReader* r, const std::function<void(std::string)>& cb)
      : lines(r ? *r : closed_reader()), on_line(cb), open(r && r->is_open()), fd(open ? r->fd() : -1) {}
  LineReader lines;
  const std::function<void(std::string)>& on_line;
  bool open;
  int fd;
};

void emit_lines(PolledStream& s) {
  while (auto line = s.lines.take_line()) {
    if (s.on_line) s.on_line(std::move(*line));
  }
}

// One read of at most `len` bytes and the lines it completes; the end of the
// stream or a read error closes it.
void read_some(PolledStream& s, size_t len = LineReader::kBufferSize) {
  auto n = s.lines.fill(len);
  if (!n || *n == 0) s.open = false;
  // At end of stream fill has set eof_, so this also emits a last line without LF.
  if (n) emit_lines(s);
}

// What the pipe holds now, without waiting for more.
void read_what_is_there(PolledStream& s) {
  int left = 0;
  // FIONREAD is asked before each read because a read on an empty pipe blocks while another
  // process holds the write end.
  while (s.open && ::ioctl(s.fd, FIONREAD, &left) == 0 && left > 0) {
    read_some(s, static_cast<size_t>(left));
  }
  if (!s.open) return;
  if (auto rest = s.lines.take_rest(); rest && s.on_line) s.on_line(std::move(*rest));
}

}  // namespace

void read_lines_until(PipeReader* out, PipeReader* err, int until, const std::function<void(std::string)>& on_out,
                      const std::function<void(std::string)>& on_err) {
  PolledStream streams[] = {{out, on_out}, {err, on_err}};
  while (streams[0].open || streams[1].open) {
    pollfd fds[3] = {{until, POLLIN, 0}, {streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    for (size_t i = 0; i < 2; ++i) {
      // An ended stream keeps its descriptor number, and its hangup would make every poll return
      // at once.
      if (!streams[i].open) fds[i + 1].fd = -1;  // poll skips it
    }
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      for (auto& s : streams) read_what_is_there(s);
      return;
    }
    for (size_t i = 0; i < 2; ++i) {
      // Any event leads to a read, so a bare hangup is seen as a 0-byte read and closes the
      // stream.
      if (fds[i + 1].revents != 0) read_some(streams[i]);
    }
  }
}

}  // namespace veltrane::process

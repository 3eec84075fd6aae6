#include "core/process/pipe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

Result<std::optional<std::string>> LineReader::next_line() {
  while (true) {
    // Bytes already looked at hold no LF: a long line is scanned once.
    const size_t lf = buf_.find('\n', std::max(start_, scanned_));
    if (lf == std::string::npos) scanned_ = buf_.size();
    if (lf != std::string::npos) {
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
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) {
      if (start_ >= buf_.size()) return std::optional<std::string>();
      std::string rest = buf_.substr(start_);
      buf_.clear();
      start_ = scanned_ = 0;
      return std::optional<std::string>(std::move(rest));
    }
    char chunk[kBufferSize];
    auto n = reader_.read(chunk, sizeof chunk);
    if (!n) return std::move(n).error();
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

namespace {
void drain_lines(PipeReader* r, const std::function<void(std::string)>& cb) {
  if (!r || !r->is_open()) return;
  LineReader lines(*r);
  while (true) {
    auto line = lines.next_line();
    if (!line || !*line) return;
    if (cb) cb(std::move(**line));
  }
}
}  // namespace

void read_lines_concurrently(PipeReader* out, PipeReader* err, const std::function<void(std::string)>& on_out,
                             const std::function<void(std::string)>& on_err) {
  std::thread err_thread([&] { drain_lines(err, on_err); });
  drain_lines(out, on_out);
  err_thread.join();
}

}  // namespace veltrane::process

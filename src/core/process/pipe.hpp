// Owned pipe ends of a child's standard streams (close-on-exec, closed on
// destruction) and a line reader over them: 8 KiB reads, a line ends at LF,
// the LF and one CR before it are removed; the bytes are returned as they
// are (lossy_utf8 turns them into text where wanted). Reads and writes block;
// from coroutines, run them on the blocking pool or a single-thread pool.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrane::process {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();

 private:
  int fd_ = -1;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(Fd fd) : fd_(std::move(fd)) {}
  // Writes everything (retrying on EINTR and short writes). A reader that
  // went away gives IoError BrokenPipe, never a signal.
  Result<void> write_all(std::string_view data);
  void close() { fd_.close(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(Fd fd) : fd_(std::move(fd)) {}
  // 0 at end of stream.
  Result<size_t> read(char* buf, size_t len);
  Result<std::string> read_to_end();
  void close() { fd_.close(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Hands the descriptor over (-1 when closed); the reader holds none after.
  int release() { return fd_.release(); }

 private:
  Fd fd_;
};

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8 * 1024;
  explicit LineReader(PipeReader& reader) : reader_(reader) {}
  // The next line without its LF (and a CR before it), nullopt at end of
  // stream. A last line without LF is returned too.
  Result<std::optional<std::string>> next_line();
  // True when next_line() would answer without reading: a whole line is
  // buffered, or the stream has ended. Lets a caller take every buffered
  // line in one go and block only when none is left.
  bool has_line_ready() const;

  // The steps of next_line for a caller that polls: one read of at most
  // `len` bytes (0 at end of stream), then the lines it completed, and at
  // the end the last one without LF. `take_rest` gives an unfinished line.
  Result<size_t> fill(size_t len = kBufferSize);
  std::optional<std::string> take_line();
  std::optional<std::string> take_rest();

  // The unfinished line so far, for a caller that holds no line past a
  // bound: its length, and its first bytes.
  size_t unfinished_size() const { return buf_.size() - start_; }
  std::string_view unfinished_start(size_t max) const {
    return std::string_view(buf_).substr(start_, std::min(max, buf_.size() - start_));
  }
  // Drops the unfinished line: its bytes so far and the rest up to its LF,
  // as they are read. The next line is the one after it.
  void drop_line();

 private:
  PipeReader& reader_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // buf_ up to here holds no LF after start_
  bool eof_ = false;
  bool dropping_ = false;  // the bytes read up to the next LF are dropped
};

// Reads both streams at the same time on one thread, calling one callback
// per line, until `until` becomes readable (a child's exit_fd): then the
// bytes already in the pipes are taken, an unfinished last line too, and
// reading stops, even while another process still holds a pipe open.
// Returns sooner once both streams have ended. Either stream may be null;
// the first read error of each stream ends that stream.
void read_lines_until(PipeReader* out, PipeReader* err, int until, const std::function<void(std::string)>& on_out,
                      const std::function<void(std::string)>& on_err);

}  // namespace veltrane::process

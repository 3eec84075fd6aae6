// kestrun's request lines: read one at a time in turn, or taken early, while
// a request runs, by the cancel watch (see CancelWatch), then kept in order
// for their turn. The ids that the Cancels among the kept lines name are
// noted as they are taken. Used by one thread at a time: the engine loop
// between requests, the cancel watch while one runs.
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <string>

#include "core/process/pipe.hpp"

namespace kestrun {

class Requests {
 public:
  // The descriptor stays the caller's.
  explicit Requests(int fd);
  ~Requests();
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // The next line in turn, waiting for it; false at the end of input or on
  // a read error.
  bool next(std::string& line);
  // Keeps the whole lines read already, without reading.
  void take_buffered();
  // One read, for a caller that found the input readable, and keeps the
  // lines it completed; false once the input has ended (or failed).
  bool take_arrived();
  // Whether a Cancel naming `id` is among the kept lines.
  bool cancel_arrived(const std::string& id) const { return cancels_.contains(id); }
  int fd() const { return pipe_.fd(); }

 private:
  struct Taken {
    std::string line;
    std::optional<std::string> cancels;  // the request a Cancel line names
  };
  void keep(std::string line);
  bool read(std::string& line);

  veltrane::process::PipeReader pipe_;
  veltrane::process::LineReader lines_;
  std::deque<Taken> taken_;
  std::multiset<std::string> cancels_;
  bool ended_ = false;
};

}  // namespace kestrun

// A streamed select's chunks passed from the engine's thread to a thread of
// their own that spells and writes them, so that the engine makes the next
// chunk while the last one is on its way out. A chunk is passed on in the
// engine's own buffer, not copied, and freed once written; at most one
// waits besides the one being written, so the worker holds two chunks at
// most. The thread starts with the second chunk:
// a select of one chunk, as most are, is written on the caller's thread. A
// thread that cannot be started fails that push and every later one, with
// the reason kept (start_failure); nothing more is written.
// `push` and `finish` come from one thread; the write function runs on one
// thread at a time, in the chunks' order.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "chdb_lib/raw.hpp"

namespace kestrun {

class ChunkRelay {
 public:
  // `write` gives false once it can write no more.
  explicit ChunkRelay(std::function<bool(std::string_view)> write);
  ChunkRelay(const ChunkRelay&) = delete;
  ChunkRelay& operator=(const ChunkRelay&) = delete;
  ~ChunkRelay();

  // Passes the chunk on, waiting while one is still waiting; false once a
  // write has failed (nothing is written after it).
  bool push(chdb_lib::OutputChunk chunk);
  // Returns once every chunk passed on has been written (or a write failed);
  // false when one failed.
  bool finish();
  // Why the thread could not be started, when it could not.
  const std::optional<std::string>& start_failure() const { return start_failure_; }

 private:
  void run();

  std::function<bool(std::string_view)> write_;
  bool first_ = true;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable changed_;
  chdb_lib::OutputChunk waiting_;
  bool has_waiting_ = false;
  bool ending_ = false;
  bool failed_ = false;
  std::optional<std::string> start_failure_;
};

}  // namespace kestrun

/*
 * Chunks after the first go through a one-place slot, `waiting_`, which `push` fills and `run`
 * empties under `m_`, with `changed_` waking either side.
 */
#include "chunk_relay.hpp"

#include <system_error>
#include <utility>

namespace kestrun {

ChunkRelay::ChunkRelay(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}

// A std::thread destroyed while joinable ends the program, so it is joined here.
ChunkRelay::~ChunkRelay() { finish(); }

bool ChunkRelay::push(chdb_lib::OutputChunk chunk) {
  if (first_) {
    first_ = false;
    failed_ = !write_(chunk.bytes());
    return !failed_;
  }
  if (!thread_.joinable()) {
    if (failed_) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      start_failure_ = e.what();
      failed_ = true;
      return false;
    }
  }
  std::unique_lock lock(m_);
  // After a failed write the thread has returned and the slot may stay full, so failure ends the
  // wait too.
  changed_.wait(lock, [&] { return !has_waiting_ || failed_; });
  if (failed_) return false;
  waiting_ = std::move(chunk);
  has_waiting_ = true;
  changed_.notify_all();
  return true;
}

bool ChunkRelay::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(m_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Needs no lock: the thread is joined or never ran.
  return !failed_;
}

void ChunkRelay::run() {
  for (;;) {
    chdb_lib::OutputChunk chunk;
    {
      std::unique_lock lock(m_);
      changed_.wait(lock, [&] { return has_waiting_ || ending_; });
      // `ending_` alone does not stop the loop: a chunk still waiting is written first.
      if (!has_waiting_) return;
      chunk = std::move(waiting_);
      has_waiting_ = false;
    }
    changed_.notify_all();
    // The chunk's buffer goes back to the engine once written.
    if (!write_(chunk.bytes())) {
      std::lock_guard lock(m_);
      failed_ = true;
      changed_.notify_all();
      return;
    }
  }
}

}  // namespace kestrun

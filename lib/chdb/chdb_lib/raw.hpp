// `RawChdbClient`: the worker's one engine connection. Turns texts into
// NUL-terminated copies for each call and judges the engine's records into
// output bytes or a `chdb_lib::Error`. Used from one
// thread only, but for `kill_running_query`; does no locking. Texts from the engine arrive as UTF-8 with
// every invalid byte replaced by U+FFFD; texts holding a NUL are refused
// before the engine is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chdb_lib/engine_api.hpp"
#include "chdb_lib/expected.hpp"

namespace chdb_lib {

// One chunk of a streamed select's output, in the engine's own buffer, held
// until it is dropped: passing it on to another thread costs no copy. The
// engine's chunks are independent of one another and of their stream, so a
// chunk may be dropped on any thread, also after its stream has ended.
class OutputChunk {
 public:
  // Takes `record` (a chunk of `api`), which it frees when dropped.
  OutputChunk(EngineApi& api, void* handle, QueryRecord* record);
  OutputChunk() = default;
  OutputChunk(OutputChunk&& o) noexcept;
  OutputChunk& operator=(OutputChunk&& o) noexcept;
  OutputChunk(const OutputChunk&) = delete;
  OutputChunk& operator=(const OutputChunk&) = delete;
  ~OutputChunk() { release(); }

  std::string_view bytes() const { return bytes_; }
  // Leaves the first `n` bytes out of `bytes()` (a header seen before).
  void remove_prefix(size_t n) { bytes_.remove_prefix(n); }

 private:
  void release();
  EngineApi* api_ = nullptr;
  void* handle_ = nullptr;
  QueryRecord* record_ = nullptr;
  std::string_view bytes_;
};

class RawChdbClient {
 public:
  static Expected<RawChdbClient> connect(EngineApi& api, std::string_view path,
                                                 std::string_view named_collections);
  static Expected<RawChdbClient> connect_in_memory(EngineApi& api, std::string_view named_collections);

  // Output bytes, or nullopt when the engine gave no result.
  Expected<std::optional<Bytes>> query(std::string_view query, std::string_view format, bool multiquery);
  // A select through the engine's stream: each chunk of output is handed to
  // `on_chunk` as it comes, which may move it out to keep it (else it is
  // freed after the call); false cancels the rest, and the query counts as
  // done. False when the engine does not stream the query: nothing ran, run
  // it with `query`. A failure after some chunks is the engine's error all
  // the same.
  Expected<bool> query_chunks(std::string_view query, std::string_view format,
                              const std::function<bool(OutputChunk&)>& on_chunk);
  Expected<void> set_named_collections(std::string_view named_collections);
  void disconnect();
  // From another thread, while `query` or `query_chunks` runs: stops that
  // query, which then fails with the engine's error (see EngineApi). Does
  // nothing once the engine has returned it, so the clean-up the binding
  // runs after a failure is never stopped.
  void kill_running_query();

  // "clickhouse", "--multiquery", the session's block size, formatting on
  // one thread and, for a directory, "--path=" + path.
  static std::vector<std::string> connect_arguments(std::optional<std::string_view> path);

 private:
  // A query that fails while it runs leaves what it had written of its
  // output with the engine, which hands it out in front of the next result:
  // a throwaway query with no output of its own takes it.
  void take_stale_output();
  // Whether a query of the caller's runs on the engine now.
  struct Running {
    std::mutex m;
    bool on = false;
  };
  class RunningCall;
  RawChdbClient(EngineApi* api, void* handle) : api_(api), handle_(handle), running_(std::make_shared<Running>()) {}
  static Expected<RawChdbClient> open(EngineApi& api, std::optional<std::string_view> path,
                                              std::string_view named_collections);

  EngineApi* api_;
  void* handle_;
  std::shared_ptr<Running> running_;
};

// The library's text up to its NUL, invalid UTF-8 replaced by U+FFFD.
std::string text_from_engine(const char* text);

}  // namespace chdb_lib

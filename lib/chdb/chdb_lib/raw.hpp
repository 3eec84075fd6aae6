// `RawChdbClient`: the worker's one engine connection. Turns texts into
// NUL-terminated copies for each call and judges the engine's records into
// output bytes or a `chdb_lib::Error`. Used from one
// thread only; does no locking. Texts from the engine arrive as UTF-8 with
// every invalid byte replaced by U+FFFD; texts holding a NUL are refused
// before the engine is called.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chdb_lib/engine_api.hpp"
#include "chdb_lib/expected.hpp"

namespace chdb_lib {

class RawChdbClient {
 public:
  static Expected<RawChdbClient> connect(EngineApi& api, std::string_view path,
                                                 std::string_view named_collections);
  static Expected<RawChdbClient> connect_in_memory(EngineApi& api, std::string_view named_collections);

  // Output bytes, or nullopt when the engine gave no result.
  Expected<std::optional<Bytes>> query(std::string_view query, std::string_view format, bool multiquery);
  // A select through the engine's stream: each chunk of output is handed to
  // `on_chunk` as it comes (valid during the call; false cancels the rest,
  // and the query counts as done). False when the engine does not stream
  // the query: nothing ran, run it with `query`. A failure after some
  // chunks is the engine's error all the same.
  Expected<bool> query_chunks(std::string_view query, std::string_view format,
                              const std::function<bool(std::string_view)>& on_chunk);
  Expected<void> set_named_collections(std::string_view named_collections);
  void disconnect();

  // "clickhouse", "--multiquery", the session's block size and, for a
  // directory, "--path=" + path.
  static std::vector<std::string> connect_arguments(std::optional<std::string_view> path);

 private:
  // A query that fails while it runs leaves what it had written of its
  // output with the engine, which hands it out in front of the next result:
  // a throwaway query with no output of its own takes it.
  void take_stale_output();
  RawChdbClient(EngineApi* api, void* handle) : api_(api), handle_(handle) {}
  static Expected<RawChdbClient> open(EngineApi& api, std::optional<std::string_view> path,
                                              std::string_view named_collections);

  EngineApi* api_;
  void* handle_;
};

// The library's text up to its NUL, invalid UTF-8 replaced by U+FFFD.
std::string text_from_engine(const char* text);

}  // namespace chdb_lib

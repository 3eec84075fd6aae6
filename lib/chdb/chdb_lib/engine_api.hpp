// The engine library as the binding sees it: five calls, a stream of output
// chunks, a stop for a running query, and two result records. The five
// calls carry the names of the engine's C interface that the binding was
// made for; the shipped library exports others, which EngineLibrary maps
// them onto. `RawChdbClient` judges the records; an implementation of this
// interface adapts whatever library stands behind it (the shipped libchdb.so,
// or a scripted fake in unit tests). Records stay owned by the implementation:
// a query record lives until `free_result`, a connect record is returned by
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chdb_lib {

// Engine output, exactly as produced.
using Bytes = std::vector<uint8_t>;

struct ConnectRecord {
  void* handle = nullptr;       // the connection, or null
  const char* error = nullptr;  // NUL-terminated message, or null
};

struct QueryRecord {
  const char* data = nullptr;   // output bytes, or null
  uint64_t length = 0;          // number of output bytes
  const char* error = nullptr;  // NUL-terminated message, or null
};

class EngineApi {
 public:
  virtual ~EngineApi() = default;

  // Null (std::nullopt) when the library gave no record at all.
  virtual std::optional<ConnectRecord> chdb_connect(int argc, char** argv, const char* named_collections) = 0;
  // Null when the engine gave no result.
  virtual QueryRecord* chdb_query(void* handle, const char* query, const char* format, bool multiquery) = 0;
  virtual void chdb_free_result(void* handle, QueryRecord* result) = 0;
  // The engine's reason when it could not take the document, else nothing.
  virtual std::optional<std::string> chdb_set_named_collections(void* handle, const char* named_collections) = 0;
  virtual void chdb_disconnect(void* handle) = 0;

  // A query whose output comes as a stream of chunks. Null when the engine
  // does not stream it (anything but one select, or a select refused as it
  // starts): nothing ran, and it is to be run whole with `query`, which
  // gives its output or its error. Otherwise a record that stands for the
  // stream, freed with `free_result` after its last chunk or its cancel. An
  // engine without streams runs everything whole.
  virtual QueryRecord* stream_query(void* /*handle*/, const char* /*query*/, const char* /*format*/) {
    return nullptr;
  }
  // The stream's next chunk, freed with `free_result`: output bytes, zero
  // bytes at the end, or the error the query failed with.
  virtual QueryRecord* stream_fetch(void* /*handle*/, QueryRecord* /*stream*/) { return nullptr; }
  // Stops a stream before its end.
  virtual void stream_cancel(void* /*handle*/, QueryRecord* /*stream*/) {}
  // Stops the query that runs on `handle` now, called from another thread
  // while `query` or `stream_fetch` waits for it: that call then ends with
  // the engine's error. Does nothing when no query runs, and never stops a
  // query that starts after it returned. An engine without the means
  // stops nothing.
  virtual void kill_running_query(void* /*handle*/) {}
};

}  // namespace chdb_lib

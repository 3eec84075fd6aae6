// The shipped engine, libchdb.so, behind the binding's five calls. The
// library has no header; the few functions used are declared here and looked
// up with dlsym. It exports chdb_connect and chdb_query (with other
// arguments), but neither chdb_free_result, chdb_set_named_collections nor
// chdb_disconnect: a result is released with chdb_destroy_query_result and
// the engine closed with chdb_close_conn. What differs is adapted:
// - the named-collections document goes in as the engine's configuration
//   file, held in an anonymous memory file so it never touches the disk;
// - replacing the document reconnects the engine with the new one (the
//   embedded engine cannot reload its configuration), keeping the current
//   database and the changed settings of the session;
// - a successful result without an output buffer is "no result", a buffer
//   of zero bytes is empty output;
// - a select the engine refuses to stream as it starts is run whole: the
//   engine streams nothing but single selects, and a whole run gives every
//   other statement its usual output and every failure its usual text;
// - the library has no call that stops a running query but a stream's
//   cancel, made between fetches: a running query is killed from a second
//   session of the same engine instead.
// The library is never unloaded: the engine keeps threads and static state.
#pragma once

#include <memory>
#include <string>

#include "chdb_lib/engine_api.hpp"
#include "chdb_lib/expected.hpp"

namespace chdb_lib {

class EngineLibrary final : public EngineApi {
 public:
  // dlopen()s the library at `path`; fails with the loader's text or the
  // name of a missing function.
  static Expected<std::unique_ptr<EngineLibrary>> load(const std::string& path);

  std::optional<ConnectRecord> chdb_connect(int argc, char** argv, const char* named_collections) override;
  QueryRecord* chdb_query(void* handle, const char* query, const char* format, bool multiquery) override;
  void chdb_free_result(void* handle, QueryRecord* result) override;
  std::optional<std::string> chdb_set_named_collections(void* handle, const char* named_collections) override;
  void chdb_disconnect(void* handle) override;
  QueryRecord* stream_query(void* handle, const char* query, const char* format) override;
  QueryRecord* stream_fetch(void* handle, QueryRecord* stream) override;
  void stream_cancel(void* handle, QueryRecord* stream) override;
  void kill_running_query(void* handle) override;

  struct Functions;
  ~EngineLibrary() override;

 private:
  explicit EngineLibrary(std::unique_ptr<Functions> fns);
  std::unique_ptr<Functions> fns_;
  std::string connect_error_;  // the message a failed connect record points at
};

}  // namespace chdb_lib

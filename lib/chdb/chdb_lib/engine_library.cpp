// Adapter from the binding's engine calls onto libchdb.so's own C API.
#include "chdb_lib/engine_library.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "chdb_lib/tsv_output.hpp"
#include "sql_sanitize/clickhouse_literal.hpp"

namespace chdb_lib {

namespace {

struct chdb_result;  // opaque, owned by the library

using connect_fn = void** (*)(int, char**);
using close_conn_fn = void (*)(void**);
using query_fn = chdb_result* (*)(void*, const char*, const char*);
using result_buffer_fn = char* (*)(chdb_result*);
using result_length_fn = size_t (*)(chdb_result*);
using result_error_fn = const char* (*)(chdb_result*);
using destroy_result_fn = void (*)(chdb_result*);
using stream_query_fn = chdb_result* (*)(void*, const char*, const char*);
using stream_fetch_fn = chdb_result* (*)(void*, chdb_result*);
using stream_cancel_fn = void (*)(void*, chdb_result*);

// One open engine. `args` is the argument vector without the configuration
// file, kept so that a replacement of the document can reconnect alike.
// `control` is a second session on the same engine, opened at the first
// stop of a running query: a session runs one query at a time, so the stop
// must come from another. It is closed before the engine is reopened, since
// the engine reads its configuration only when its last session has gone.
struct Connection {
  void** conn = nullptr;
  std::vector<std::string> args;
  std::string named_collections;
  std::string error;  // why the engine could not be opened, when known
  std::mutex control_mutex;
  void** control = nullptr;
};

// A query record plus the library's result it was read from.
struct HeldResult {
  QueryRecord record;
  chdb_result* raw = nullptr;
};

const char kLostEngine[] = "Could not connect to chdb";

// Every query of this engine but the kill itself: the worker runs one query
// at a time, on its own session. ASYNC marks the queries that run now and
// returns; the stopped query's own call then ends with its error.
const char kKillRunning[] = "KILL QUERY WHERE query_id != queryID() ASYNC";

// Quoting of the names in the statements that restore a session after a
// reconnect; their values are string literals (clickhouse_literal_str).
std::string quote_identifier(const std::string& s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

}  // namespace

struct EngineLibrary::Functions {
  connect_fn connect = nullptr;
  close_conn_fn close_conn = nullptr;
  query_fn query = nullptr;
  result_buffer_fn buffer = nullptr;
  result_length_fn length = nullptr;
  result_error_fn error = nullptr;
  destroy_result_fn destroy = nullptr;
  stream_query_fn stream_query = nullptr;
  stream_fetch_fn stream_fetch = nullptr;
  stream_cancel_fn stream_cancel = nullptr;

  // Opens the engine with `args` plus the document as configuration file.
  // Null when the engine refused; `why` then says so when we know more.
  void** open(const std::vector<std::string>& args, const std::string& document, std::string& why) const {
    const int fd = memfd_create("named_collections", MFD_CLOEXEC);
    if (fd < 0) {
      why = std::string("Could not hold the named collections: ") + std::strerror(errno);
      return nullptr;
    }
    size_t done = 0;
    while (done < document.size()) {
      const ssize_t n = ::write(fd, document.data() + done, document.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::string("Could not hold the named collections: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
      }
      done += static_cast<size_t>(n);
    }
    std::vector<std::string> full = args;
    full.push_back("--config-file=/proc/self/fd/" + std::to_string(fd));
    std::vector<char*> argv;
    argv.reserve(full.size() + 1);
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    void** conn = connect(static_cast<int>(full.size()), argv.data());
    // The engine reads its configuration while connecting and keeps no
    // reference to the file.
    ::close(fd);
    return conn;
  }

  // One query whose text output is wanted, in `format`; nullopt on any
  // failure.
  std::optional<std::string> text_of(void** conn, const char* sql, const char* format = "TSVRaw") const {
    chdb_result* r = query(*conn, sql, format);
    if (r == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (error(r) == nullptr) {
      const char* b = buffer(r);
      out = b ? std::string(b, length(r)) : std::string();
    }
    destroy(r);
    return out;
  }

  void run(void** conn, const std::string& sql) const {
    if (chdb_result* r = query(*conn, sql.c_str(), "Native")) destroy(r);
  }

  void close_control(Connection& c) const {
    std::lock_guard lock(c.control_mutex);
    if (c.control != nullptr) close_conn(c.control);
    c.control = nullptr;
  }
};

EngineLibrary::EngineLibrary(std::unique_ptr<Functions> fns) : fns_(std::move(fns)) {}
EngineLibrary::~EngineLibrary() = default;

Expected<std::unique_ptr<EngineLibrary>> EngineLibrary::load(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return (Error::generic(std::string("Could not load chdb: ") + (why ? why : path)));
  }
  auto fns = std::make_unique<Functions>();
  const auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
    return slot != nullptr;
  };
  const std::pair<bool, const char*> found[] = {
      {find(fns->connect, "chdb_connect"), "chdb_connect"},
      {find(fns->close_conn, "chdb_close_conn"), "chdb_close_conn"},
      {find(fns->query, "chdb_query"), "chdb_query"},
      {find(fns->buffer, "chdb_result_buffer"), "chdb_result_buffer"},
      {find(fns->length, "chdb_result_length"), "chdb_result_length"},
      {find(fns->error, "chdb_result_error"), "chdb_result_error"},
      {find(fns->destroy, "chdb_destroy_query_result"), "chdb_destroy_query_result"},
      {find(fns->stream_query, "chdb_stream_query"), "chdb_stream_query"},
      {find(fns->stream_fetch, "chdb_stream_fetch_result"), "chdb_stream_fetch_result"},
      {find(fns->stream_cancel, "chdb_stream_cancel_query"), "chdb_stream_cancel_query"},
  };
  for (const auto& [ok, name] : found) {
    if (!ok) return (Error::generic(std::string("Could not load chdb: missing function ") + name));
  }
  return std::unique_ptr<EngineLibrary>(new EngineLibrary(std::move(fns)));
}

std::optional<ConnectRecord> EngineLibrary::chdb_connect(int argc, char** argv, const char* named_collections) {
  auto c = std::make_unique<Connection>();
  for (int i = 0; i < argc; ++i) c->args.emplace_back(argv[i]);
  c->named_collections = named_collections;
  c->conn = fns_->open(c->args, c->named_collections, c->error);
  if (c->conn == nullptr) {
    if (c->error.empty()) return std::nullopt;
    connect_error_ = std::move(c->error);
    return ConnectRecord{nullptr, connect_error_.c_str()};
  }
  return ConnectRecord{c.release(), nullptr};
}

QueryRecord* EngineLibrary::chdb_query(void* handle, const char* query, const char* format, bool /*multiquery*/) {
  // The engine runs several statements whenever it was opened with
  // --multiquery; it has no per-query switch.
  auto* c = static_cast<Connection*>(handle);
  auto held = std::make_unique<HeldResult>();
  if (c->conn == nullptr) {
    held->record.error = kLostEngine;
    return &held.release()->record;
  }
  chdb_result* r = fns_->query(*c->conn, query, format);
  if (r == nullptr) return nullptr;
  held->raw = r;
  if (const char* e = fns_->error(r)) {
    held->record.error = e;
  } else if (const char* b = fns_->buffer(r)) {
    held->record.data = b;
    held->record.length = fns_->length(r);
  } else {
    // Statements without output (DDL, INSERT, SET) come back without a
    // buffer: that is "no result", not an unknown error.
    fns_->destroy(r);
    return nullptr;
  }
  return &held.release()->record;
}

QueryRecord* EngineLibrary::stream_query(void* handle, const char* query, const char* format) {
  auto* c = static_cast<Connection*>(handle);
  if (c->conn == nullptr) return nullptr;
  chdb_result* r = fns_->stream_query(*c->conn, query, format);
  if (r == nullptr) return nullptr;
  if (fns_->error(r) != nullptr) {
    fns_->destroy(r);
    return nullptr;
  }
  auto held = std::make_unique<HeldResult>();
  held->raw = r;
  return &held.release()->record;
}

QueryRecord* EngineLibrary::stream_fetch(void* handle, QueryRecord* stream) {
  auto* c = static_cast<Connection*>(handle);
  auto* s = reinterpret_cast<HeldResult*>(stream);
  auto held = std::make_unique<HeldResult>();
  chdb_result* r = c->conn == nullptr ? nullptr : fns_->stream_fetch(*c->conn, s->raw);
  if (r == nullptr) {
    held->record.error = kLostEngine;
    return &held.release()->record;
  }
  held->raw = r;
  if (const char* e = fns_->error(r)) {
    held->record.error = e;
  } else {
    // The end of the stream is a chunk of zero bytes, with or without a buffer.
    const char* b = fns_->buffer(r);
    held->record.data = b ? b : "";
    held->record.length = b ? fns_->length(r) : 0;
  }
  return &held.release()->record;
}

void EngineLibrary::stream_cancel(void* handle, QueryRecord* stream) {
  auto* c = static_cast<Connection*>(handle);
  if (c->conn != nullptr) fns_->stream_cancel(*c->conn, reinterpret_cast<HeldResult*>(stream)->raw);
}

void EngineLibrary::kill_running_query(void* handle) {
  auto* c = static_cast<Connection*>(handle);
  std::lock_guard lock(c->control_mutex);
  if (c->conn == nullptr) return;
  if (c->control == nullptr) {
    // The engine is open already: the arguments only have to name its path.
    std::vector<std::string> args = c->args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    c->control = fns_->connect(static_cast<int>(args.size()), argv.data());
    if (c->control == nullptr) return;
  }
  fns_->run(c->control, kKillRunning);
}

void EngineLibrary::chdb_free_result(void* /*handle*/, QueryRecord* result) {
  if (result == nullptr) return;
  // `record` is the first member of HeldResult.
  auto* held = reinterpret_cast<HeldResult*>(result);
  if (held->raw != nullptr) fns_->destroy(held->raw);
  delete held;
}

std::optional<std::string> EngineLibrary::chdb_set_named_collections(void* handle, const char* named_collections) {
  auto* c = static_cast<Connection*>(handle);
  if (c->conn == nullptr) return std::string(kLostEngine);

  // What the session holds and a new connection would not: the current
  // database and the settings changed with SET. The settings come escaped,
  // so that a tab or a line feed in a value is its own, never a field's or
  // a row's end.
  const auto database = fns_->text_of(c->conn, "SELECT currentDatabase()");
  const auto settings = fns_->text_of(c->conn, "SELECT name, value FROM system.settings WHERE changed", "TSV");

  fns_->close_control(*c);
  fns_->close_conn(c->conn);
  c->conn = nullptr;

  std::string why;
  std::string document = named_collections;
  c->conn = fns_->open(c->args, document, why);
  std::optional<std::string> failure;
  if (c->conn == nullptr) {
    failure = why.empty() ? std::string("The engine refused the named collections") : why;
    // Back to the previous document so that the connection stays usable.
    std::string ignored;
    c->conn = fns_->open(c->args, c->named_collections, ignored);
    if (c->conn == nullptr) return failure;
  } else {
    c->named_collections = std::move(document);
  }

  if (settings) {
    size_t pos = 0;
    while (pos < settings->size()) {
      size_t end = settings->find('\n', pos);
      if (end == std::string::npos) end = settings->size();
      const std::string_view line = std::string_view(*settings).substr(pos, end - pos);
      pos = end + 1;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
      std::string name;
      std::string value;
      if (!tsv_unescape(line.substr(0, tab), name) || !tsv_unescape(line.substr(tab + 1), value)) continue;
      fns_->run(c->conn,
                "SET " + quote_identifier(name) + " = " + veltrane::sql_sanitize::clickhouse_literal_str(value));
    }
  }
  if (database) {
    std::string db = *database;
    while (!db.empty() && db.back() == '\n') db.pop_back();
    if (!db.empty()) fns_->run(c->conn, "USE " + quote_identifier(db));
  }
  return failure;
}

void EngineLibrary::chdb_disconnect(void* handle) {
  auto* c = static_cast<Connection*>(handle);
  if (c == nullptr) return;
  fns_->close_control(*c);
  if (c->conn != nullptr) fns_->close_conn(c->conn);
  delete c;
}

}  // namespace chdb_lib

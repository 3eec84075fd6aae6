// Client of one SQLite database file: the user's SQLite connections and the
// internal app.db. Every operation blocks its thread; the owner serialises
// use of the client (one thread at a time), and only the interrupt handle may
// be used from another thread while a statement runs.
//
// Rows come back as record batches of 1,024 rows of nullable text, each value
// rendered by the storage class it has in its row: integers in decimal, reals
// in the shortest positional text that reads back the same, texts as they are
// (valid UTF-8 only), blobs as X'hex'.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "database/select_batches.hpp"

struct sqlite3;

namespace veltrane::database {

// Interrupts the statement running on a connection, from any thread. Copies
// share one connection; once the connection is closed the handle does nothing.
class SqliteInterruptHandle {
 public:
  void interrupt() const;

 private:
  friend class SqliteClient;
  struct State {
    std::mutex mutex;
    sqlite3* db = nullptr;
  };
  explicit SqliteInterruptHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class SqliteClient {
 public:
  // Opens the file read-write, creating it when missing; a "file:" path is a
  // URI. The password is not used (SQLite files have none).
  static Result<SqliteClient> connect(const std::string& path, const std::optional<std::string>& password);

  SqliteClient(SqliteClient&& other) noexcept;
  SqliteClient& operator=(SqliteClient&& other) noexcept;
  SqliteClient(const SqliteClient&) = delete;
  SqliteClient& operator=(const SqliteClient&) = delete;
  ~SqliteClient();

  // Loads vector0 then vss0 from beside the running executable.
  Result<void> init_vector_extensions();
  // The same from a given directory. Extension loading is allowed only for
  // the duration of this call.
  Result<void> load_vector_extensions(const std::string& directory);

  // Runs the first statement of `query` with `bind_values` bound by
  // position, each batch to `sink` as soon as it is built.
  Result<void> select(const std::string& query, const DbRow& bind_values, BatchSink& sink);

  // Runs every statement of `script` for its effect.
  Result<void> execute_batch(const std::string& script);

  SqliteInterruptHandle interrupt_handle() const { return SqliteInterruptHandle(state_); }

 private:
  explicit SqliteClient(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::shared_ptr<SqliteInterruptHandle::State> state_;
};

}  // namespace veltrane::database

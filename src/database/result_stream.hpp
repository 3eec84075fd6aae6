// Delivery of a select's result while it arrives. Each batch is taken by
// the driver's thread as soon as it is built: its rows up to the carried
// limits (1,000 rows or 8 MiB of text, whichever comes first) are kept for
// the result event, and, when the result is kept, the
// batch goes to the Parquet writer, which encodes it on a thread of its own
// from the second batch on (at most eight batches, 8 MiB, wait between
// them; a single batch is written by `finish`), so fetching and encoding
// overlap and only the row group being written is held in memory.
//
// `finish()` is called once the last batch has arrived: it sends the result
// event (named by the operation id, with the total row count and the first
// rows up to the limits, or all rows when the result is not kept, up to
// kUnkeptBytesLimit of text: past it the rest is read and dropped, and the
// select fails, saying that its statement ran), then waits for the writer
// and closes the file. Until then nothing reaches the front end, so a
// failed or cancelled select sends no event. `abort()` (or dropping the
// stream unfinished) stops the writer and removes the half-written file.
// The file is written under a temporary name beside the result's and
// renamed once closed; an existing result path that is not a regular file
// is refused, and only the temporary file is ever removed. A driver that
// says when its statement has gone to the engine (on_statement_sent) has
// that file created while the engine works, off the road of the rows.
// A file that cannot be created or written is dropped at once; the rest of
// the result is still read for the event, and `finish()` returns the file's
// error after sending it.
//
// A result without columns carries no rows, only their count, and has no
// file. `on_batch` may be called from one thread at a time; `abort` may come
// from another thread at any moment, after which further batches are refused;
// it returns once a batch being taken meanwhile has ended, file gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/record_batch.hpp"
#include "core/files/staged_file.hpp"
#include "core/result.hpp"
#include "core/runtime/runtime.hpp"
#include "database/column_info.hpp"
#include "database/result_delivery.hpp"
#include "database/select_batches.hpp"
#include "db/directories.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::database {

// About the memory a batch's buffers hold.
size_t record_batch_bytes(const arrow::RecordBatch& batch);

class ResultStream final : public BatchSink {
 public:
  ResultStream(shell::AppHandle& app, bool persist, std::string operation_id, db::QueryResultDir dir);
  ~ResultStream() override;
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  Result<void> on_columns(const std::vector<ColumnInfo>& columns) override;
  Result<void> on_batch(arrow::RecordBatchPtr batch) override;
  // Drops the rows and the file so far: another result follows.
  Result<void> on_restart() override;
  // The engine works on the statement: the file is prepared meanwhile.
  void on_statement_sent() override { prepare_file(); }

  // When the result is kept: creates its file's temporary file now, before
  // the first batch, which then finds it ready; a failure is the first
  // batch's, as if the file were created then. A result that gets no batch
  // (no rows, no columns, a failure, an abort) removes it again.
  void prepare_file();
  // The last batch has arrived: the event, then the closed file.
  Result<void> finish();
  // Stops the writer and removes its file; batches after it are refused.
  void abort();
  // `finish` has no writer's thread to wait for and at most one small batch
  // to write: little enough for a run-time thread.
  bool finishes_quickly() const;

  uint64_t total_rows() const { return total_rows_; }

 private:
  struct Encoder;

  // `on_batch` once the abort check has let the batch in.
  Result<void> take_batch(arrow::RecordBatchPtr batch);
  // The rows of `batch` the event still has room for.
  Result<void> carry_rows(const arrow::RecordBatchPtr& batch);
  // Whether the event takes one more row of `bytes` bytes of text, counted
  // when it does; an error when a result without a file outgrows its bound.
  Result<bool> has_room_for(size_t bytes);
  Result<std::pair<StagedFile, process::Fd>> create_file() const;
  Result<void> start_file(const arrow::RecordBatch& first);
  // The prepared file (or its failure), taken out under `m_`.
  std::optional<Result<std::pair<StagedFile, process::Fd>>> take_prepared();
  // Removes a prepared file that no batch took.
  void drop_prepared();
  // Drops the file after `error`, which `finish` returns after the event.
  Result<void> file_failed(Error error);
  void remove_file();
  // The staged file, if any, taken out under the lock: only one caller gets it.
  std::optional<StagedFile> take_staged();

  shell::AppHandle& app_;
  bool persist_;
  std::string operation_id_;
  db::QueryResultDir dir_;

  std::vector<ColumnInfo> columns_;
  bool seen_batch_ = false;
  bool has_columns_ = false;  // the first batch's schema has fields
  uint64_t total_rows_ = 0;
  std::vector<std::vector<std::optional<std::string>>> carried_;
  size_t carried_bytes_ = 0;
  bool carried_full_ = false;  // later rows are left to the file, or dropped past `unkept_`
  UnkeptBound unkept_;         // a result without a file

  std::shared_ptr<Encoder> encoder_;
  std::optional<StagedFile> staged_;  // the file being written, under its temporary name
  // The file created ahead by prepare_file, or why it could not be; taken
  // by the first batch. Guarded by `m_`.
  std::optional<Result<std::pair<StagedFile, process::Fd>>> prepared_;
  std::optional<Error> file_error_;
  std::mutex m_;  // guards `aborted_` and the count below against a concurrent abort
  bool aborted_ = false;
  int batches_in_flight_ = 0;  // in `on_batch`, which `abort` waits out
  std::condition_variable no_batch_in_flight_;
  bool finished_ = false;
};

// One result delivered as it is read: `select` feeds the batches to the
// stream it is given (its driver's road), then the event goes out and, with
// `persist`, the file is closed; a failed select sends nothing and leaves no
// file. The stream's writer is waited for off the run time's threads, but
// for a small result's finish.
runtime::awaitable<Result<void>> send_and_persist_batches(
    shell::AppHandle& app, std::function<runtime::awaitable<Result<void>>(std::shared_ptr<BatchSink>)> select,
    bool persist, std::string operation_id, db::QueryResultDir dir);

}  // namespace veltrane::database

#include "database/result_stream.hpp"

#include "arrow/parquet/file_writer.hpp"
#include "arrow_json_writer.hpp"
#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "database/query_result.hpp"
#include "database/result_delivery.hpp"
#include "database/result_file_properties.hpp"
#include "database/result_paths.hpp"
#include "database/serialize_error.hpp"
#include "shell/app_handle.hpp"

namespace veltrane::database {

namespace {

constexpr const char* kLogTarget = "veltrane::database::database";

// Batches waiting for the writer. A steady stream wakes each side once per
// run of batches, not per batch: the writer once a run has gathered (or the
// rows end), after which it writes all that waits; a driver held back by a
// full queue once half of it is written. When the writer is the slower side
// (wide rows, large cells) the queue is full as the last row arrives and
// the answer waits for all of it, so it holds little. A single larger batch
// still gets in when nothing waits.
constexpr size_t kQueuedBatches = 8;
constexpr size_t kQueuedBytes = 8u << 20;
constexpr size_t kRunBatches = kQueuedBatches / 2;
constexpr size_t kRunBytes = 2u << 20;
// The most a batch written by `finish` on the caller's thread may hold.
constexpr size_t kQuickBatchBytes = 64u << 10;

bool all_text(const arrow::RecordBatch& batch) {
  for (const auto& column : batch.columns()) {
    if (column->type()->id() != arrow::TypeId::Utf8) return false;
  }
  return true;
}

// The file's columns: "0", "1", ... with the first batch's types and
// nullability, no metadata.
arrow::SchemaPtr positional_schema(const arrow::Schema& first) {
  std::vector<arrow::Field> fields;
  fields.reserve(first.num_fields());
  for (size_t i = 0; i < first.num_fields(); ++i) {
    fields.push_back({std::to_string(i), first.field(i).type, first.field(i).nullable});
  }
  return std::make_shared<const arrow::Schema>(std::move(fields));
}

}  // namespace

size_t record_batch_bytes(const arrow::RecordBatch& batch) {
  size_t bytes = 0;
  for (const auto& column : batch.columns()) {
    const auto* text = dynamic_cast<const arrow::VarBinaryArray*>(column.get());
    bytes += text ? text->value_data().size() + text->value_offsets().size() * sizeof(int32_t)
                  : static_cast<size_t>(column->length()) * sizeof(int64_t);
  }
  return bytes;
}

// The writer's thread and the queue that feeds it. Each side wakes the other
// only when it waits (an empty or a full queue), once per run of batches, so
// a steady stream costs few thread switches. The thread starts with the
// second batch: a result of one batch, as most console results are, is
// written by the caller of `end`, which spares it the thread's start and the
// hand-overs.
struct ResultStream::Encoder : std::enable_shared_from_this<Encoder> {
  std::unique_ptr<arrow::parquet::FileWriter> writer;
  bool started = false;       // the writer runs, on its thread or in `end`
  arrow::RecordBatchPtr held;  // the first batch, until then

  std::mutex m;
  std::condition_variable has_work;  // the writer waits for batches or the end
  std::condition_variable has_room;  // the driver waits for room or the writer's end
  std::deque<arrow::RecordBatchPtr> queue;
  size_t queued_bytes = 0;
  bool driver_waiting = false;  // the driver waits for room
  size_t driver_needs = 0;       // for a batch of this many bytes
  bool writer_waiting = false;   // the writer waits for a run of batches
  bool closing = false;  // no more batches: close the file
  bool discard = false;  // stop now, the file is dropped
  bool ended = false;
  std::optional<Error> error;

  void run() {
    for (;;) {
      arrow::RecordBatchPtr batch;
      bool wake_driver = false;
      {
        std::unique_lock lock(m);
        if (queue.empty()) {
          writer_waiting = true;
          has_work.wait(lock, [&] {
            return (!queue.empty() && (run_gathered() || driver_waiting)) || closing || discard;
          });
          writer_waiting = false;
        }
        if (discard || error || queue.empty()) break;
        batch = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= record_batch_bytes(*batch);
        wake_driver = driver_waiting && (queue.empty() || (queue.size() <= kQueuedBatches / 2 &&
                                                           queued_bytes + driver_needs <= kQueuedBytes));
      }
      if (wake_driver) has_room.notify_one();
      auto written = writer->write_batch(*batch);
      if (!written) {
        std::lock_guard lock(m);
        error = Error::generic("Writing batch: " + written.error().display());
      }
    }
    Result<void> closed = ok();
    bool write_it = false;
    {
      std::lock_guard lock(m);
      write_it = !discard && !error;
    }
    if (write_it) closed = writer->close();
    writer.reset();  // an unclosed file's descriptor goes with it
    std::lock_guard lock(m);
    if (!closed && !error) error = closed.error();
    queue.clear();
    ended = true;
    has_room.notify_all();
  }

  Result<void> push(arrow::RecordBatchPtr batch) {
    const size_t bytes = record_batch_bytes(*batch);
    std::unique_lock lock(m);
    if (!started && !ended) {
      if (!held) {
        held = std::move(batch);
        return ok();
      }
      started = true;
      queued_bytes += record_batch_bytes(*held);
      queue.push_back(std::move(held));
      runtime::run_blocking_detached([self = shared_from_this()] { self->run(); });
    }
    const auto has_space = [&] {
      return queue.empty() || (queue.size() < kQueuedBatches && queued_bytes + bytes <= kQueuedBytes) || ended;
    };
    if (!has_space()) {
      driver_waiting = true;
      driver_needs = bytes;
      // A batch too large for what waits: the writer makes room even for
      // less than a run.
      if (writer_waiting) has_work.notify_one();
      has_room.wait(lock, has_space);
      driver_waiting = false;
    }
    if (error) return *error;
    if (ended) return Error::generic("Writing batch: the result file is closed");
    queued_bytes += bytes;
    queue.push_back(std::move(batch));
    const bool wake_writer = writer_waiting && run_gathered();
    lock.unlock();
    if (wake_writer) has_work.notify_one();
    return ok();
  }

  // Under `m`: enough waits for the writer to take on.
  bool run_gathered() const {
    return queue.size() >= kRunBatches || (!queue.empty() && queued_bytes >= kRunBytes);
  }

  // Only the first batch has come, and it is small: `end` writes it and
  // closes the file without a wait.
  bool holds_one_small_batch() {
    std::lock_guard lock(m);
    return !started && !ended && (!held || record_batch_bytes(*held) <= kQuickBatchBytes);
  }

  Result<void> end(bool drop) {
    std::unique_lock lock(m);
    (drop ? discard : closing) = true;
    if (!started && !ended) {
      started = true;
      if (held) {
        queued_bytes += record_batch_bytes(*held);
        queue.push_back(std::move(held));
      }
      lock.unlock();
      run();
      lock.lock();
    }
    has_work.notify_one();
    has_room.wait(lock, [&] { return ended; });
    if (error) return *error;
    return ok();
  }
};

ResultStream::ResultStream(shell::AppHandle& app, bool persist, std::string operation_id, db::QueryResultDir dir)
    : app_(app), persist_(persist), operation_id_(std::move(operation_id)), dir_(dir) {}

ResultStream::~ResultStream() {
  if (!finished_) abort();
}

Result<void> ResultStream::on_columns(const std::vector<ColumnInfo>& columns) {
  // It names the result event.
  VELTRANE_CHECK(check_operation_id(operation_id_));
  columns_ = columns;
  return ok();
}

Result<void> ResultStream::on_batch(arrow::RecordBatchPtr batch) {
  {
    std::lock_guard lock(m_);
    if (aborted_) return Error::operation_cancelled_by_user();
    ++batches_in_flight_;
  }
  auto taken = take_batch(std::move(batch));
  std::lock_guard lock(m_);
  if (--batches_in_flight_ == 0) no_batch_in_flight_.notify_all();
  return taken;
}

Result<void> ResultStream::take_batch(arrow::RecordBatchPtr batch) {
  if (!seen_batch_) {
    seen_batch_ = true;
    has_columns_ = batch->schema()->num_fields() > 0;
  }
  total_rows_ += static_cast<uint64_t>(batch->num_rows());
  // Rows without columns hold nothing to show or keep: only their count.
  if (!has_columns_) return ok();

  if (batch->num_rows() > 0 && !carried_full_) VELTRANE_CHECK(carry_rows(batch));
  if (!persist_ || file_error_) return ok();
  if (!encoder_) {
    auto started = start_file(*batch);
    if (!started) return file_failed(std::move(started).error());
  }
  auto pushed = encoder_->push(std::move(batch));
  if (!pushed) return file_failed(std::move(pushed).error());
  return ok();
}

Result<bool> ResultStream::has_room_for(size_t bytes) {
  if (persist_ && (carried_.size() >= kCarriedRowsLimit || carried_bytes_ + bytes > kCarriedBytesLimit)) {
    // The event holds a prefix of the result; the page reads on from the file.
    carried_full_ = true;
    return false;
  }
  // Without a file every row rides in the one event, which is copied on its
  // way to the page: a result beyond the bound is read to its end and
  // refused, not sent.
  if (!persist_ && !unkept_.take(bytes)) {
    carried_full_ = true;
    carried_ = {};
    return false;
  }
  carried_bytes_ += bytes;
  return true;
}

Result<void> ResultStream::carry_rows(const arrow::RecordBatchPtr& batch) {
  if (!all_text(*batch)) {
    auto json_rows = record_batches_to_json_list_rows(std::span<const arrow::RecordBatchPtr>(&batch, 1));
    if (!json_rows) return serialize_error(json_rows.error().display());
    for (const auto& row : *json_rows) {
      auto cells = row_to_text_cells(row);
      size_t bytes = 0;
      for (const auto& cell : cells) bytes += cell ? cell->size() : 0;
      VELTRANE_TRY(room, has_room_for(bytes));
      if (!room) break;
      carried_.push_back(std::move(cells));
    }
    return ok();
  }
  // Text columns are taken as they are; nothing of a row too large for the
  // event is copied.
  std::vector<const arrow::StringArray*> texts;
  for (const auto& column : batch->columns()) texts.push_back(static_cast<const arrow::StringArray*>(column.get()));
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    size_t bytes = 0;
    for (const auto* text : texts) bytes += text->value(r).size();
    VELTRANE_TRY(room, has_room_for(bytes));
    if (!room) break;
    TextCells cells;
    cells.reserve(texts.size());
    for (const auto* text : texts) {
      cells.push_back(text->is_null(r) ? std::nullopt : std::optional<std::string>(text->value(r)));
    }
    carried_.push_back(std::move(cells));
  }
  return ok();
}

Result<void> ResultStream::on_restart() {
  std::shared_ptr<Encoder> encoder;
  {
    std::lock_guard lock(m_);
    if (aborted_) return Error::operation_cancelled_by_user();
    encoder = std::move(encoder_);
  }
  if (encoder) (void)encoder->end(true);
  remove_file();
  file_error_.reset();
  columns_.clear();
  seen_batch_ = false;
  has_columns_ = false;
  total_rows_ = 0;
  carried_.clear();
  carried_bytes_ = 0;
  carried_full_ = false;
  unkept_.reset();
  return ok();
}

Result<void> ResultStream::file_failed(Error error) {
  {
    std::lock_guard lock(m_);
    if (aborted_) return Error::operation_cancelled_by_user();
  }
  // The event still goes out with the first rows; the file's failure is the
  // answer once the rest of the result has been read.
  if (encoder_) {
    (void)encoder_->end(true);
    encoder_.reset();
  }
  remove_file();
  file_error_ = std::move(error);
  return ok();
}

Result<std::pair<StagedFile, process::Fd>> ResultStream::create_file() const {
  VELTRANE_TRY(path, db::query_result_file_path(app_, operation_id_, dir_));
  // Written under a temporary name: a killed app leaves no half file under
  // the result's name. The writer takes the file as it was created.
  auto created = StagedFile::create_open(path);
  if (!created) return Error::generic("Unable to open file " + path.string() + ": " + created.error().display());
  return created;
}

void ResultStream::prepare_file() {
  if (!persist_) return;
  auto created = create_file();
  std::lock_guard lock(m_);
  if (aborted_) {
    if (created) created->first.discard();
    return;
  }
  prepared_.emplace(std::move(created));
}

std::optional<Result<std::pair<StagedFile, process::Fd>>> ResultStream::take_prepared() {
  std::lock_guard lock(m_);
  return std::exchange(prepared_, std::nullopt);
}

void ResultStream::drop_prepared() {
  auto prepared = take_prepared();
  if (prepared && *prepared) (*prepared)->first.discard();
}

Result<void> ResultStream::start_file(const arrow::RecordBatch& first) {
  auto prepared = take_prepared();
  auto created = prepared ? std::move(*prepared) : create_file();
  if (!created) return created.error();
  StagedFile staged = std::move(created->first);
  log::debug(kLogTarget, "Writing all results to file: " + staged.target().string());
  auto writer = arrow::parquet::FileWriter::open(arrow::parquet::FileSink::adopt(std::move(created->second)),
                                                 positional_schema(*first.schema()), result_file_properties());
  if (!writer) return Error::generic("Writing batch: " + writer.error().display());
  {
    std::lock_guard lock(m_);
    if (!aborted_) {
      staged_ = std::move(staged);
      encoder_ = std::make_shared<Encoder>();
      encoder_->writer = std::move(*writer);
      return ok();
    }
  }
  writer->reset();  // closes the file before it goes
  return Error::operation_cancelled_by_user();
}

Result<void> ResultStream::finish() {
  finished_ = true;
  if (unkept_.overflowed()) {
    log::debug(kLogTarget, "Result of " + std::to_string(total_rows_) + " rows too large to send without a file.");
    return UnkeptBound::error("Keep the result in a file to read it page by page.");
  }
  QueryResult result;
  result.operation_id = operation_id_;
  result.total_rows = total_rows_;
  result.rows_from = 0;
  result.rows_to = carried_.size();
  result.columns = columns_;
  result.rows = std::move(carried_);
  carried_.clear();
  app_.emit(operation_id_, query_result_payload(std::move(result)));

  // A result without a batch (no rows, or no columns) has no file.
  drop_prepared();
  if (file_error_) return *file_error_;
  if (!encoder_) {
    if (persist_ && seen_batch_ && !has_columns_) log::debug(kLogTarget, "Result has no columns: no result file written.");
    return ok();
  }
  auto closed = encoder_->end(false);
  encoder_.reset();
  if (!closed) {
    // An incomplete file would read as corrupt.
    remove_file();
    return closed;
  }
  if (auto staged = take_staged()) VELTRANE_CHECK(staged->commit());
  log::debug(kLogTarget, "Finished writing all results to file.");
  return ok();
}

bool ResultStream::finishes_quickly() const { return !encoder_ || encoder_->holds_one_small_batch(); }

void ResultStream::abort() {
  std::shared_ptr<Encoder> encoder;
  {
    std::lock_guard lock(m_);
    if (aborted_) return;
    aborted_ = true;
    finished_ = true;
    encoder = encoder_;
  }
  if (encoder) (void)encoder->end(true);  // also frees a batch waiting for room
  {
    // A batch still being taken on the reader's thread may be creating the
    // file: it is gone only once that batch has seen the abort.
    std::unique_lock lock(m_);
    no_batch_in_flight_.wait(lock, [&] { return batches_in_flight_ == 0; });
  }
  remove_file();
  drop_prepared();
}

void ResultStream::remove_file() {
  // Only our temporary file goes: the result's name is untouched.
  if (auto staged = take_staged()) staged->discard();
}

std::optional<StagedFile> ResultStream::take_staged() {
  std::lock_guard lock(m_);
  return std::exchange(staged_, std::nullopt);
}

runtime::awaitable<Result<void>> send_and_persist_batches(
    shell::AppHandle& app, std::function<runtime::awaitable<Result<void>>(std::shared_ptr<BatchSink>)> select,
    bool persist, std::string operation_id, db::QueryResultDir dir) {
  // The stream's writer and its file are ours to finish or drop once the
  // driver is done.
  auto stream = std::make_shared<ResultStream>(app, persist, std::move(operation_id), dir);
  auto selecting = select(stream);
  auto selected = co_await std::move(selecting);
  // Both wait for the file's writer: blocking work, off the run time's
  // threads, but for a small result's finish.
  if (!selected) {
    auto aborting = runtime::blocking([stream] { stream->abort(); });
    co_await std::move(aborting);
    co_return selected;
  }
  // A small result is written out here at once: the hand-over would cost
  // it more than the writing.
  if (stream->finishes_quickly()) co_return stream->finish();
  auto finishing = runtime::blocking([stream] { return stream->finish(); });
  co_return co_await std::move(finishing);
}

}  // namespace veltrane::database

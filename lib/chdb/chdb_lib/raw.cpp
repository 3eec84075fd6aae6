#include "chdb_lib/raw.hpp"

#include <cstring>
#include <utility>

#include "chdb_lib/error.hpp"
#include "core/utf8.hpp"

namespace chdb_lib {

namespace {

Error fail(std::string text) { return Error::generic(std::move(text)); }

const char kTakeStaleOutput[] = "SELECT 1";

// A streamed select's chunk is one block of rows, and the engine works on a
// block per thread: at the default of 65,409 rows a wide select held over
// 20 MB per block in flight and its peak grew with the result (610 MiB at a
// million rows of ten 32-character texts, against 300 MiB flat at 8,192),
// and the large blocks ran slower too. A SET in the session still wins.
const char kBlockSize[] = "--max_block_size=8192";

// The engine's parallel formatting hands every block of a streamed select
// to formatter threads and back through a collector thread: a small select
// paid about a dozen thread switches for it (2.4 s of CPU for 1,000 of
// them against 1.4 s without), and a streamed 3M-row select of ten texts
// ran slower with it too, its chunks being small enough for one thread to
// format as they come. The output is the same bytes either way; a SET in
// the session still wins.
const char kFormatOnOneThread[] = "--output_format_parallel_formatting=0";

// A NUL-terminated copy, or the refusal of a text that holds a NUL.
Expected<std::string> c_string(std::string_view text) {
  if (const size_t pos = text.find('\0'); pos != std::string_view::npos) {
    return fail("nul byte found in provided data at position: " + std::to_string(pos));
  }
  return std::string(text);
}

}  // namespace

// Marks a query of the caller's as running on the engine for its lifetime.
class RawChdbClient::RunningCall {
 public:
  explicit RunningCall(Running& running) : running_(running) { set(true); }
  ~RunningCall() { set(false); }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  void set(bool on) {
    std::lock_guard lock(running_.m);
    running_.on = on;
  }
  Running& running_;
};

OutputChunk::OutputChunk(EngineApi& api, void* handle, QueryRecord* record)
    : api_(&api), handle_(handle), record_(record),
      bytes_(record && record->data ? std::string_view(record->data, record->length) : std::string_view()) {}

OutputChunk::OutputChunk(OutputChunk&& o) noexcept
    : api_(o.api_), handle_(o.handle_), record_(std::exchange(o.record_, nullptr)),
      bytes_(std::exchange(o.bytes_, {})) {}

OutputChunk& OutputChunk::operator=(OutputChunk&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    handle_ = o.handle_;
    record_ = std::exchange(o.record_, nullptr);
    bytes_ = std::exchange(o.bytes_, {});
  }
  return *this;
}

void OutputChunk::release() {
  if (record_ != nullptr) api_->chdb_free_result(handle_, std::exchange(record_, nullptr));
  bytes_ = {};
}

void RawChdbClient::kill_running_query() {
  std::lock_guard lock(running_->m);
  if (running_->on) api_->kill_running_query(handle_);
}

std::string text_from_engine(const char* text) { return veltrane::lossy_utf8(std::string_view(text, std::strlen(text))); }

std::vector<std::string> RawChdbClient::connect_arguments(std::optional<std::string_view> path) {
  std::vector<std::string> args{"clickhouse", "--multiquery", kBlockSize, kFormatOnOneThread};
  if (path) args.push_back("--path=" + std::string(*path));
  return args;
}

Expected<RawChdbClient> RawChdbClient::connect(EngineApi& api, std::string_view path,
                                                       std::string_view named_collections) {
  return open(api, path, named_collections);
}

Expected<RawChdbClient> RawChdbClient::connect_in_memory(EngineApi& api, std::string_view named_collections) {
  return open(api, std::nullopt, named_collections);
}

Expected<RawChdbClient> RawChdbClient::open(EngineApi& api, std::optional<std::string_view> path,
                                                    std::string_view named_collections) {
  std::vector<std::string> args = connect_arguments(path);
  for (const auto& a : args) {
    if (auto checked = c_string(a); !checked) return checked.error();
  }
  auto document = c_string(named_collections);
  if (!document) return document.error();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::optional<ConnectRecord> record = api.chdb_connect(static_cast<int>(args.size()), argv.data(), document->c_str());
  if (!record) return fail("Could not connect to chdb");
  if (record->error != nullptr) return fail(text_from_engine(record->error));
  if (record->handle != nullptr) return RawChdbClient(&api, record->handle);
  return fail("Could not connect to chdb, nullptr returned");
}

Expected<std::optional<Bytes>> RawChdbClient::query(std::string_view query, std::string_view format,
                                                            bool multiquery) {
  auto q = c_string(query);
  if (!q) return q.error();
  auto f = c_string(format);
  if (!f) return f.error();
  QueryRecord* record = nullptr;
  {
    RunningCall running(*running_);
    record = api_->chdb_query(handle_, q->c_str(), f->c_str(), multiquery);
  }
  if (record == nullptr) return std::optional<Bytes>();

  std::optional<Error> error;
  std::optional<Bytes> output;
  if (record->error != nullptr) {
    error = fail(text_from_engine(record->error));
  } else if (record->data != nullptr) {
    const auto* begin = reinterpret_cast<const uint8_t*>(record->data);
    output = Bytes(begin, begin + record->length);
  } else {
    error = fail("Unknown error occurred");
  }
  api_->chdb_free_result(handle_, record);
  if (error) {
    take_stale_output();
    return *error;
  }
  return output;
}

void RawChdbClient::take_stale_output() {
  if (QueryRecord* stale = api_->chdb_query(handle_, kTakeStaleOutput, "Null", false)) api_->chdb_free_result(handle_, stale);
}

Expected<bool> RawChdbClient::query_chunks(std::string_view query, std::string_view format,
                                           const std::function<bool(OutputChunk&)>& on_chunk) {
  auto q = c_string(query);
  if (!q) return q.error();
  auto f = c_string(format);
  if (!f) return f.error();
  std::optional<Error> error;
  {
    RunningCall running(*running_);
    QueryRecord* stream = api_->stream_query(handle_, q->c_str(), f->c_str());
    if (stream == nullptr) return false;
    for (;;) {
      QueryRecord* chunk = api_->stream_fetch(handle_, stream);
      if (chunk == nullptr || chunk->error != nullptr) {
        error = fail(chunk ? text_from_engine(chunk->error) : std::string("Unknown error occurred"));
        api_->chdb_free_result(handle_, chunk);
        break;
      }
      const bool end = chunk->length == 0;
      OutputChunk held(*api_, handle_, chunk);
      const bool more = end || on_chunk(held);
      if (end) break;
      if (!more) {
        api_->stream_cancel(handle_, stream);
        break;
      }
    }
    api_->chdb_free_result(handle_, stream);
  }
  if (error) {
    take_stale_output();
    return *error;
  }
  return true;
}

Expected<void> RawChdbClient::set_named_collections(std::string_view named_collections) {
  auto document = c_string(named_collections);
  if (!document) return document.error();
  if (auto refused = api_->chdb_set_named_collections(handle_, document->c_str())) {
    return fail(text_from_engine(refused->c_str()));
  }
  return {};
}

void RawChdbClient::disconnect() {
  if (handle_ == nullptr) return;
  api_->chdb_disconnect(handle_);
  handle_ = nullptr;
}

}  // namespace chdb_lib

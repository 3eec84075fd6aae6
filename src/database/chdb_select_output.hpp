// A chDB select's output as its receiver takes it: the text rows
// (chdb_json_rows.hpp), or, when the worker streams the select in the
// tab-separated chunk format it was offered, that; either way into the same
// batches.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chdb_lib/tsv_output.hpp"
#include "database/chdb_client.hpp"
#include "database/chdb_json_rows.hpp"
#include "database/chdb_tsv_batches.hpp"

namespace veltrane::database {

class ChdbSelectOutput final : public ChdbOutputSink {
 public:
  explicit ChdbSelectOutput(std::shared_ptr<BatchSink> sink) : sink_(std::move(sink)), json_(*sink_) {}
  std::optional<std::string> chunk_format() const override { return std::string(chdb_lib::kTsvChunkFormat); }
  Result<void> on_chunk_format() override {
    tsv_.emplace(*sink_);
    return ok();
  }
  Result<void> on_bytes(std::string_view bytes) override { return tsv_ ? tsv_->feed(bytes) : json_.feed(bytes); }
  Result<void> on_end() override { return tsv_ ? tsv_->finish() : json_.finish(); }
  void on_sent() override { sink_->on_statement_sent(); }

 private:
  std::shared_ptr<BatchSink> sink_;
  JsonRowsBatcher json_;
  std::optional<TsvBatcher> tsv_;
};

}  // namespace veltrane::database

// kestrun's output read line by line, as the tests read it: a whole reply,
// or the output reply of a query that failed partway, which reads as its
// error. Only the spelled-out output form; frames hold raw line feeds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chdb_lib/lib.hpp"

namespace veltrane::testing {

inline std::optional<chdb_lib::ChdbWorkerResponse> chdb_reply_of_line(std::string_view line) {
  if (auto whole = chdb_lib::parse_response(line)) return *whole;
  const auto id = chdb_lib::output_reply_id(line);
  if (!id || chdb_lib::output_reply_in_chunks(line)) return std::nullopt;
  chdb_lib::OutputBytesReader reader;
  std::string output;
  if (!reader.read(line.substr(chdb_lib::kOutputReplyStart), output)) return std::nullopt;
  auto outcome = reader.outcome();
  if (!outcome || !*outcome) return std::nullopt;
  return chdb_lib::ChdbWorkerResponse{*id, **outcome};
}

}  // namespace veltrane::testing

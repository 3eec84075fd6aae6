// One result column as the front end sees it. The drivers fill it; result
// delivery copies it unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace veltrane::database {

struct ColumnInfo {
  std::string name;
  std::optional<std::string> type;  // the engine's name of the column's type
  std::optional<uint64_t> oid;      // the engine's numeric type code, where it has one
  bool is_binary = false;

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};
// Keys in member order; an absent optional is written as null.
VELTRANE_JSON_RECORD(ColumnInfo, name, type, oid, is_binary)

}  // namespace veltrane::database

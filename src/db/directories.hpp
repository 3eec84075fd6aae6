// The result directories: "results/" under the cache directory (emptied at
// exit) or under the data directory (kept). Only computes paths; header-only
// so the database library's result paths use the same one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json/json.hpp"
#include "core/paths.hpp"

namespace veltrane::db {

enum class QueryResultDir { Cache, Persistent };
// Read from "Cache" / "Persistent" (exact case) or {"Cache": null}.
constexpr auto json_enum(QueryResultDir*) {
  return veltrane::json::names<QueryResultDir>(
      "QueryResultDir", {{QueryResultDir::Cache, "Cache"}, {QueryResultDir::Persistent, "Persistent"}});
}

// cache_dir()/"results/" or data_dir()/"results/"; the process stops when
// the directory cannot be resolved.
inline std::filesystem::path query_result_dir(QueryResultDir dir) {
  return (dir == QueryResultDir::Cache ? cache_dir() : data_dir()) / "results/";
}

}  // namespace veltrane::db

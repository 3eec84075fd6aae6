/*
 * Joins "results/" to the cache root for Cache, to the data root otherwise.
 */
#include "db/directories.hpp"

#include "core/paths.hpp"

namespace veltrane::db {

std::filesystem::path query_result_dir(QueryResultDir dir) {
  return (dir == QueryResultDir::Cache ? cache_dir() : data_dir()) / "results/";
}

}  // namespace veltrane::db

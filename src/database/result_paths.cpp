/*
 * Joins a result file's name to its directory once the name has passed the plain-id check.
 */
#include "database/result_paths.hpp"

#include "core/debug_string.hpp"
#include "core/plain_id.hpp"

namespace veltrane::db {

// The one-argument call picks another overload, so this does not recurse.
std::filesystem::path query_result_dir(shell::AppHandle&, QueryResultDir dir) { return query_result_dir(dir); }

Result<std::filesystem::path> query_result_file_path(shell::AppHandle& app, const std::string& file_name,
                                                     QueryResultDir dir) {
  // Comes before the join because `/` with an absolute right side would discard the directory.
  if (!is_plain_id(file_name)) {
    return Error::generic("Invalid result file name " + debug_quoted(file_name) +
                          ": only letters, digits, `-` and `_` are allowed");
  }
  return query_result_dir(app, dir) / file_name;
}

}  // namespace veltrane::db

// Where result files go: "results/" under the application's cache directory
// (Cache, emptied at exit) or data directory (Persistent), and the file named
// by an operation id inside it. Only computes paths; creates nothing.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "db/directories.hpp"

namespace veltrane::shell {
class AppHandle;
}

namespace veltrane::db {

// The results directory of `dir`, from the core's directory resolver (which
// stops the process when no home directory exists).
std::filesystem::path query_result_dir(shell::AppHandle& app, QueryResultDir dir);

// query_result_dir(app, dir) / file_name. The name must be a plain file name
// made of ASCII letters, digits, "-" and "_" (operation ids are); anything
// else (empty, ".", "..", a separator, other characters) is refused and no
// path is formed.
Result<std::filesystem::path> query_result_file_path(shell::AppHandle& app, const std::string& file_name,
                                                     QueryResultDir dir);

}  // namespace veltrane::db

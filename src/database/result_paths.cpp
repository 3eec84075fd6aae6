#include "database/result_paths.hpp"

#include <algorithm>

#include "core/debug_string.hpp"

namespace veltrane::db {

namespace {
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}
}  // namespace

std::filesystem::path query_result_dir(shell::AppHandle&, QueryResultDir dir) { return query_result_dir(dir); }

Result<std::filesystem::path> query_result_file_path(shell::AppHandle& app, const std::string& file_name,
                                                     QueryResultDir dir) {
  if (!is_plain_file_name(file_name)) {
    return Error::generic("Invalid result file name " + debug_quoted(file_name) +
                          ": only letters, digits, `-` and `_` are allowed");
  }
  return query_result_dir(app, dir) / file_name;
}

}  // namespace veltrane::db

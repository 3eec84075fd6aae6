// Where a result file's write stands. The result stream's files are written
// under a hidden temporary name beside their target (".<name>.XXXXXX.part"),
// empty until the writer opens it, and take the target's name once complete;
// DuckDB writes its result files at their path from the start.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace veltrane::testing {

namespace detail {
inline bool any_result_file(const std::filesystem::path& target, bool written) {
  if (std::filesystem::exists(target)) return true;
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".part")) continue;
    if (!written || std::filesystem::file_size(entry.path(), ec) > 0) return true;
  }
  return false;
}
}  // namespace detail

// Rows are being written: the temporary file has its first bytes, or a file
// is at the target's path (DuckDB's, or the result stream's once whole).
inline bool result_file_begun(const std::filesystem::path& target) { return detail::any_result_file(target, true); }

// Anything of the result's file is on disk, an empty temporary file included.
inline bool result_file_left(const std::filesystem::path& target) { return detail::any_result_file(target, false); }

}  // namespace veltrane::testing

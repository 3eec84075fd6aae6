// Where a result file's write stands. Result files are written under a
// hidden temporary name beside their target (".<name>.<random>.part"): the
// result stream's exists, empty, before the writer opens it, DuckDB's only
// once DuckDB creates it; either takes the target's name once complete.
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

// Rows are being written: the temporary file has its first bytes (or the
// file is already whole).
inline bool result_file_begun(const std::filesystem::path& target) { return detail::any_result_file(target, true); }

// Anything of the result's file is on disk, an empty temporary file included.
inline bool result_file_left(const std::filesystem::path& target) { return detail::any_result_file(target, false); }

}  // namespace veltrane::testing

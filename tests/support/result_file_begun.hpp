// Whether the write of a result file has begun or left anything behind:
// result files are written under a hidden temporary name beside their
// target (".<name>.XXXXXX.part") and take the target's name only once
// complete.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace veltrane::testing {

inline bool result_file_begun(const std::filesystem::path& target) {
  if (std::filesystem::exists(target)) return true;
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".part")) return true;
  }
  return false;
}

}  // namespace veltrane::testing

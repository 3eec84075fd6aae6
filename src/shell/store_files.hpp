// Settings-store files: each store is one JSON object kept in a file under a
// root directory (the app's data directory), loaded on first use and written
// atomically on save. Store names are relative file names; anything that
// could leave the root (absolute, "..", NUL, empty) is refused.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace veltrane::shell {

class StoreFiles {
 public:
  explicit StoreFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // The store's entries, loading the file on first use (missing = empty).
  Result<nlohmann::json*> open(const std::string& name);
  Result<void> reload(const std::string& name);
  Result<void> save(const std::string& name);

  static bool valid_name(const std::string& name);

 private:
  Result<nlohmann::json> read(const std::filesystem::path& file);

  std::filesystem::path root_;
  std::mutex mutex_;
  std::map<std::string, nlohmann::json> stores_;
};

}  // namespace veltrane::shell

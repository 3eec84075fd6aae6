// The settings store "store.bin" in the data directory, as the connection
// manager reads it: one JSON object of keys written by earlier versions
// ("db_connections", "db:<connId>"). Read-only here; a missing or unreadable
// file is an empty store, not an error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace veltrane::db {

class SettingsStore {
 public:
  static Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& path);

  std::optional<nlohmann::json> get(const std::string& key) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  SettingsStore(std::filesystem::path path, nlohmann::json values)
      : path_(std::move(path)), values_(std::move(values)) {}
  std::filesystem::path path_;
  nlohmann::json values_;
};

}  // namespace veltrane::db

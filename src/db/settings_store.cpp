/*
 * Loads a JSON object from disk once, at opening, and answers key lookups from that copy in
 * memory.
 */
#include "db/settings_store.hpp"

#include <fstream>
#include <sstream>

#include "core/json/reader.hpp"

namespace veltrane::db {

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& path) {
  nlohmann::json values = nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse_value(text.str());
    if (parsed && parsed->is_object()) values = std::move(*parsed);
  }
  return std::shared_ptr<SettingsStore>(new SettingsStore(path, std::move(values)));
}

// Returns a copy of the value. A key stored with JSON null gives a null value, not nullopt.
std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

}  // namespace veltrane::db

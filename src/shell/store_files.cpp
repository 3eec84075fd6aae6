/*
 * Keeps parsed JSON objects in a map and moves them between memory and disk. Each public call
 * checks the name first; open fills the map on a miss, reload replaces an entry from disk, and
 * save goes through open before it writes the text out.
 */
#include "shell/store_files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/files/durable_write.hpp"

namespace veltrane::shell {

bool StoreFiles::valid_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  // getline yields no empty part after a final slash: "a/" splits into just "a", so the last
  // character is checked separately below.
  std::stringstream ss(name);
  std::string part;
  while (std::getline(ss, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return name.back() != '/';
}

Result<nlohmann::json> StoreFiles::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return nlohmann::json::object();
    return Error::io_last();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so both cases end in this error.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return Error::generic("store file " + file.filename().string() + " is not a JSON object");
  return value;
}

Result<nlohmann::json*> StoreFiles::open(const std::string& name) {
  if (!valid_name(name)) return Error::generic("invalid store path: " + name);
  std::lock_guard lock(mutex_);
  auto it = stores_.find(name);
  if (it != stores_.end()) return &it->second;
  auto value = read(root_ / name);
  if (!value) return std::move(value).error();
  // Map nodes do not move, so the pointer stays good when other stores are added or this one is
  // reloaded.
  return &(stores_[name] = std::move(*value));
}

Result<void> StoreFiles::reload(const std::string& name) {
  if (!valid_name(name)) return Error::generic("invalid store path: " + name);
  // Read before the map is touched: a failure leaves the entries in memory as they were.
  auto value = read(root_ / name);
  if (!value) return std::move(value).error();
  std::lock_guard lock(mutex_);
  stores_[name] = std::move(*value);
  return {};
}

Result<void> StoreFiles::save(const std::string& name) {
  auto store = open(name);
  if (!store) return std::move(store).error();
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Invalid UTF-8 is replaced, where the default handler would throw.
    text = (*store)->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto file = root_ / name;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Error::io_errno(ec.value());
  // A file left empty by a power cut would read as {} and drop every setting.
  return write_file_durably(file, text);
}

}  // namespace veltrane::shell

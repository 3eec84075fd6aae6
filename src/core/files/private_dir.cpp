#include "core/files/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace veltrane {

namespace fs = std::filesystem;

Result<void> create_private_dir(const fs::path& dir) {
  // The missing components, outermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Error::io_last();
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Error::io_last();
  return ok();
}

}  // namespace veltrane

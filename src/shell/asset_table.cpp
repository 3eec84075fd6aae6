// Look-up and unpacking of the embedded assets.
#include "shell/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace veltrane::shell {

const AssetEntry* AssetTable::find(std::string_view path) const {
  // Finds the first entry not less than the path, so equality must still be checked. The result
  // points into the table's own entries.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

AssetTable::Match AssetTable::resolve(std::string_view path) const {
  std::string p(path);
  if (auto* e = find(p)) return {e, false};
  if (auto* e = find(p + ".html")) return {e, false};
  // "/docs" and "/docs/" both lead to "/docs/index.html", with no doubled slash. An empty path
  // becomes "/" and finds "/index.html" here, so it does not count as a fallback.
  std::string dir = (!p.empty() && p.back() == '/') ? p : p + "/";
  if (auto* e = find(dir + "index.html")) return {e, false};
  return {find("/index.html"), true};
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written; a stream that unpacks
  // to fewer bytes than recorded is refused too.
  size_t decoded = entry.size;
  auto rc = BrotliDecoderDecompress(entry.compressed_size, entry.data, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size)
    return std::nullopt;
  return out;
}

}  // namespace veltrane::shell

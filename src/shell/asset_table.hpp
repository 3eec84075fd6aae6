// The front end's files compiled into the executable, Brotli-compressed, and
// the look-up the custom scheme applies to every page request. The table is
// sorted by path, so a look-up is a binary search with no start-up work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>



namespace veltrane::shell {

struct AssetEntry {
  std::string_view path;        // absolute, e.g. "/index.html"
  const uint8_t* data;          // Brotli stream
  size_t compressed_size;
  size_t size;                  // unpacked size
};

class AssetTable {
 public:
  // `entries` must be sorted by path (byte order); the generator guarantees it.
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The exact entry, or none.
  const AssetEntry* find(std::string_view path) const;

  struct Match {
    const AssetEntry* entry;
    bool fell_back;  // served "/index.html" in place of an unknown path
  };
  // The request path as is, then + ".html", then + "/index.html", then
  // "/index.html". Null entry only when the table has no index page.
  Match resolve(std::string_view path) const;

  size_t size() const { return entries_.size(); }

 private:
  std::span<const AssetEntry> entries_;
};

// Unpacks one entry; none when the stream is corrupt.
std::optional<std::string> decompress(const AssetEntry& entry);

// The table generated from the front end's build output at build time.
const AssetTable& embedded_assets();

}  // namespace veltrane::shell

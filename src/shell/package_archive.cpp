/*
 * Unpacks a tar archive held in memory into a folder, walking its 512-byte header blocks in order.
 * Input that begins with the gzip magic is first inflated whole into a buffer that the walk then
 * reads. Each header yields a name, size, mode and type, and the name passes the path check before
 * it is used. The first error ends the run, and entries written before it stay on disk.
 */
#include "shell/package_archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <zlib.h>

namespace veltrane::shell {
namespace {

Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Error::generic("update package: gzip init failed");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Input that ends early leaves inflate unable to make progress, so it returns Z_BUF_ERROR and
    // is reported as corrupt instead of looping forever.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Error::generic("update package: corrupt gzip stream");
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > (2ull << 30)) {
      inflateEnd(&z);
      return Error::generic("update package: too large");
    }
  }
  inflateEnd(&z);
  return out;
}

// Digits add up until a NUL or the field's end, and other characters such as padding spaces are
// passed over: "1750" gives 1, 15, 125, 1000.
uint64_t octal(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p[i]; ++i)
    if (p[i] >= '0' && p[i] <= '7') v = v * 8 + static_cast<uint64_t>(p[i] - '0');
  return v;
}

// Compares whole components, so "a/../b" is refused while "a..b" passes.
bool safe_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string_view part(name.data() + i, j - i);
    if (part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

Result<void> extract_package(std::string_view archive, const std::filesystem::path& dest) {
  // Declared out here because `archive` becomes a view into it for the rest of the function.
  std::string unpacked;
  if (archive.size() >= 2 && static_cast<unsigned char>(archive[0]) == 0x1f &&
      static_cast<unsigned char>(archive[1]) == 0x8b) {
    auto r = gunzip(archive);
    if (!r) return std::move(r).error();
    unpacked = std::move(*r);
    archive = unpacked;
  }
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return Error::io_errno(ec.value());
  size_t off = 0;
  bool any = false;
  while (off + 512 <= archive.size()) {
    const char* h = archive.data() + off;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    std::string name(h, strnlen(h, 100));
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345]) name = std::string(h + 345, strnlen(h + 345, 155)) + "/" + name;
    uint64_t size = octal(h + 124, 12);
    char type = h[156];
    // The mask drops setuid, setgid, sticky and write for group and others: 0666 becomes 0644.
    unsigned mode = static_cast<unsigned>(octal(h + 100, 8)) & 0755;
    off += 512;
    if (off + size > archive.size()) return Error::generic("update package: truncated archive");
    while (name.rfind("./", 0) == 0) name = name.substr(2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") {
      // Data is padded to whole blocks: a size of 513 moves on by 1024, a size of 0 by nothing.
      off += (size + 511) / 512 * 512;
      continue;
    }
    if (!safe_name(name)) return Error::generic("update package: unsafe entry " + name);
    auto target = dest / name;
    if (type == 'x' || type == 'g') {  // pax metadata: nothing to unpack
      off += (size + 511) / 512 * 512;
      continue;
    }
    if (type == '5') {
      std::filesystem::create_directories(target, ec);
      if (ec) return Error::io_errno(ec.value());
    } else if (type == '0' || type == '\0') {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) return Error::io_errno(ec.value());
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(archive.data() + off, static_cast<std::streamsize>(size));
      // Closing first flushes the buffer, so the check below also sees a late write error such as
      // a full disk.
      out.close();
      if (!out) return Error::generic("update package: cannot write " + name);
      ::chmod(target.c_str(), mode ? mode : 0644);
      any = true;
    } else {
      return Error::generic("update package: unsupported entry " + name);
    }
    off += (size + 511) / 512 * 512;
  }
  if (!any) return Error::generic("update package: no files");
  return {};
}

}  // namespace veltrane::shell

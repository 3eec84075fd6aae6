// An engine output read line by line as its pieces arrive: complete lines
// are handed on where they lie in the piece; only a line cut by a piece's
// end is copied, and completed by the next piece.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrane::database {

// Hands each line of `bytes` that ends in it, without its line feed, to
// `on_line(line, readable)`, `readable` being how many bytes may be read
// from the line's start; `pending` holds the unended line between calls.
// The first failure of `on_line` is returned at once.
template <class OnLine>
Result<void> feed_lines(std::string& pending, std::string_view bytes, OnLine&& on_line) {
  const char* const end = bytes.data() + bytes.size();
  if (!pending.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      pending.append(bytes);
      return ok();
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
    pending.append(bytes.substr(0, n));
    VELTRANE_CHECK(on_line(std::string_view(pending), pending.size()));
    pending.clear();
    bytes.remove_prefix(n + 1);
  }
  for (;;) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) break;
    const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
    VELTRANE_CHECK(on_line(bytes.substr(0, n), static_cast<size_t>(end - bytes.data())));
    bytes.remove_prefix(n + 1);
  }
  pending.assign(bytes);
  return ok();
}

}  // namespace veltrane::database

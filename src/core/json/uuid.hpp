// 128-bit UUID: lenient reading (32 digits, hyphenated 8-4-4-4-12, braced,
// "urn:uuid:" prefixed; either letter case), lower-case hyphenated writing,
// random version-4 generation. Read from JSON as a string ("a UUID string").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace veltrane {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  // The reason text on failure says what is wrong ("invalid length: ...").
  static Result<Uuid> parse(std::string_view text);
  // Same, returning the bare reason on failure (empty on success).
  static bool try_parse(std::string_view text, Uuid& out, std::string& reason);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

namespace json {
template <>
struct Codec<Uuid> {
  template <class Src> static void read(Src& src, Uuid& out) {
    src.deserialize_str(
        [&](std::string_view s) {
          std::string reason;
          if (!Uuid::try_parse(s, out, reason)) throw ReadFailure("UUID parsing failed: " + reason);
        },
        "a UUID string");
  }
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
};
}  // namespace json

}  // namespace veltrane

template <>
struct std::hash<veltrane::Uuid> {
  size_t operator()(const veltrane::Uuid& u) const noexcept {
    size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};

// RawJson: a member read as its JSON text rather than as values, so that a
// large value (a page of rows) can be passed on or read later without
// becoming a tree on the way. Its syntax is checked when it is read.
#pragma once

#include <string>
#include <type_traits>

#include "core/json/codec.hpp"

namespace veltrane::json {

struct RawJson {
  std::string text;  // one JSON value, as it stood in the text it was read from
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

template <>
struct Codec<RawJson> {
  template <class Src> static void read(Src& src, RawJson& out) {
    if constexpr (std::is_same_v<Src, TextSource>) {
      out.text = std::string(src.raw_value());
    } else {
      nlohmann::json value;
      src.deserialize_any_json(value);
      out.text = dump_compact(value);
    }
  }
  static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
};

}  // namespace veltrane::json

// The strict JSON record reader's entry points.
//
//   auto r = json::from_str<KernelConfig>(line);   // Result<KernelConfig>
//   if (!r) log(r.error().display());              // "missing field `ip` at line 1 column 57"
//   auto a = json::from_value<ConnectDetails>(args["details"]);  // no position in texts
//
// From text: exactly one value, only white space after it ("trailing
// characters" otherwise), nesting up to 127 levels. From a JSON value:
// the same rules without positions (a value never holds a key twice).
// Failures are GenericError with the reader's message.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace veltrane::json {

// Reads `out` from text; returns the failure, if any.
template <class T>
std::optional<ReadError> read_str(std::string_view text, T& out) {
  try {
    TextSource src(text);
    Codec<T>::read(src, out);
    src.end();
    return std::nullopt;
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
}

template <class T>
std::optional<ReadError> read_value(const nlohmann::json& value, T& out) {
  try {
    const Content content = Content::from_json(value);
    ContentSource src(content, true);
    Codec<T>::read(src, out);
    return std::nullopt;
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
}

template <class T>
Result<T> from_str(std::string_view text) {
  T out{};
  if (auto err = read_str(text, out)) return Error::generic(err->to_string());
  return out;
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  if (auto err = read_value(value, out)) return Error::generic(err->to_string());
  return out;
}

// Any JSON value from text under the same rules (duplicate keys: the last wins).
Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace veltrane::json

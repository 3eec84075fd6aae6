// Writing declared types (and JSON values) as compact JSON text.
//
//   json::to_string(request)          // members in declaration order
//   json::to_string_sorted(request)   // keys sorted by bytes at every depth
//   json::to_value(record)            // as a nlohmann::json value
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "core/json/writer.hpp"

namespace veltrane::json {

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string to_string(const T& v) {
  Writer w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_string_sorted(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

// The value as JSON; with J = nlohmann::ordered_json the declaration order is kept.
template <class T, class J = nlohmann::json>
J to_value(const T& v) {
  return J::parse(to_string(v));
}

}  // namespace veltrane::json

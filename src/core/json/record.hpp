// Declaring a JSON record once: its name and members (key + member pointer),
// from which the strict reader and both writers work. Unions (externally or
// internally tagged) and C++ enums of names are declared the same way.
//
//   struct KernelConfig { uint32_t shell_port; std::string ip; std::optional<std::string> note; };
//   VELTRANE_JSON_RECORD(KernelConfig, shell_port, ip, note)   // same namespace as the type
//
// Members of type std::optional<T> are optional (absent or null: none); all
// others are required, unless declared `.with_default()` (absent: the
// default-constructed value stays). `.skip_if_none()` leaves a none out when
// writing. For keys that are not the member's name, or per-member options:
//
//   constexpr auto json_record(Header*) {
//     using namespace veltrane::json;
//     return record<Header>("Header", field("msg_id", &Header::msg_id),
//                           field("type", &Header::kind), field("extra", &Header::extra).with_default());
//   }
//
// Unions hold a std::variant; the i-th variant description names the i-th
// alternative:
//
//   struct Request { std::variant<QueryReturn, Terminate> value; };
//   constexpr auto json_union(Request*) {
//     using namespace veltrane::json;
//     return external_union<Request>("Request", &Request::value,
//                                    struct_variant("QueryReturn"), unit_variant("Terminate"));
//   }
//   // internal_union<E>("E", "type", &E::value, ...) for {"type": "Name", ...members}
//
//   enum class Status { Ok, Error };
//   constexpr auto json_enum(Status*) {
//     return veltrane::json::names<Status>("Status", {{Status::Ok, "ok"}, {Status::Error, "error"}});
//   }
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/json/for_each.hpp"

namespace veltrane::json {

enum class Presence : uint8_t {
  Auto,     // required, unless the member is a std::optional
  Default,  // absent: keep the default-constructed value
};

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Presence presence = Presence::Auto;
  bool skip_none = false;

  constexpr Field with_default() const {
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.skip_none = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

template <class T, class... Fs>
struct RecordDesc {
  using type = T;
  static constexpr size_t size = sizeof...(Fs);
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  return RecordDesc<T, Fs...>{name, std::tuple<Fs...>(fields...)};
}

// ---- unions

enum class VariantKind : uint8_t {
  Unit,     // "Name" (external) / {"type":"Name"} (internal); alternative: an empty struct
  Newtype,  // {"Name": value} / {"type":"Name", ...record members}; alternative: any type
  Struct,   // {"Name": {members}} / {"type":"Name", ...members}; alternative: a record
};

struct VariantDesc {
  std::string_view name;
  VariantKind kind;
};
constexpr VariantDesc unit_variant(std::string_view name) { return {name, VariantKind::Unit}; }
constexpr VariantDesc newtype_variant(std::string_view name) { return {name, VariantKind::Newtype}; }
constexpr VariantDesc struct_variant(std::string_view name) { return {name, VariantKind::Struct}; }

enum class Tagging : uint8_t { External, Internal };

template <class E, class Var, size_t N>
struct UnionDesc {
  using type = E;
  using variant_type = Var;
  static constexpr size_t size = N;
  std::string_view name;
  Tagging tagging;
  std::string_view tag;  // internal tagging: the tag member's key
  Var E::*storage;
  std::array<VariantDesc, N> variants;
  std::array<std::string_view, N> names;
};

template <class E, class Var, class... Vs>
constexpr UnionDesc<E, Var, sizeof...(Vs)> external_union(std::string_view name, Var E::*storage, Vs... variants) {
  static_assert(std::variant_size_v<Var> == sizeof...(Vs), "one description per alternative");
  return {name, Tagging::External, {}, storage, {variants...}, {variants.name...}};
}

template <class E, class Var, class... Vs>
constexpr UnionDesc<E, Var, sizeof...(Vs)> internal_union(std::string_view name, std::string_view tag,
                                                          Var E::*storage, Vs... variants) {
  static_assert(std::variant_size_v<Var> == sizeof...(Vs), "one description per alternative");
  return {name, Tagging::Internal, tag, storage, {variants...}, {variants.name...}};
}

// ---- C++ enums read and written as names

template <class E, size_t N>
struct NamesDesc {
  using type = E;
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> entries;
  std::array<std::string_view, N> names;
};

template <class E, size_t N>
constexpr NamesDesc<E, N> names(std::string_view name, const std::pair<E, std::string_view> (&entries)[N]) {
  NamesDesc<E, N> d{name, {}, {}};
  for (size_t i = 0; i < N; ++i) {
    d.entries[i] = entries[i];
    d.names[i] = entries[i].second;
  }
  return d;
}

}  // namespace veltrane::json

#define VELTRANE_JSON_FIELD_OF(T, m) ::veltrane::json::field(#m, &T::m)

// Declares record T (members named as in JSON) for the reader and writers.
// Place it in T's namespace.
#define VELTRANE_JSON_RECORD(T, ...)                                                      \
  [[maybe_unused]] constexpr auto json_record(T*) {                                       \
    return ::veltrane::json::record<T>(#T, VELTRANE_JSON_FOR_EACH(VELTRANE_JSON_FIELD_OF, T, __VA_ARGS__)); \
  }

// A record without members (reads from {} with anything, or []).
#define VELTRANE_JSON_EMPTY_RECORD(T) \
  [[maybe_unused]] constexpr auto json_record(T*) { return ::veltrane::json::record<T>(#T); }

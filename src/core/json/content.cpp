/*
 * Converts between nlohmann::json and the Content tree, and describes a node for error messages.
 * Reading into the tree goes through a file-local helper that carries a nesting budget and throws
 * ReadFailure when it runs out; writing back recurses with no limit of its own. In both directions
 * `kind` decides which value field counts. The round trip is not exact: repeated keys collapse,
 * and binary data comes back as an array of numbers.
 */
#include "core/json/content.hpp"

namespace veltrane::json {

Unexpected Content::unexpected() const {
  switch (kind) {
    case Kind::Null: return Unexpected::of(Unexpected::Kind::Unit);
    case Kind::Bool: return Unexpected::boolean_of(boolean);
    case Kind::U64: return Unexpected::unsigned_of(u64);
    case Kind::I64: return Unexpected::signed_of(i64);
    case Kind::F64: return Unexpected::float_of(f64);
    case Kind::String: return Unexpected::str_of(string);
    case Kind::Seq: return Unexpected::of(Unexpected::Kind::Seq);
    case Kind::Map: return Unexpected::of(Unexpected::Kind::Map);
  }
  return Unexpected::of(Unexpected::Kind::Other);
}

nlohmann::json Content::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::U64: return u64;
    case Kind::I64: return i64;
    case Kind::F64: return f64;
    case Kind::String: return string;
    case Kind::Seq: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& c : seq) a.push_back(c.to_json());
      return a;
    }
    case Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      // Assignment overwrites an earlier entry, so members a: 1, a: 2 end up as a: 2.
      for (const auto& [k, v] : map) o[k] = v.to_json();
      return o;
    }
  }
  return nullptr;
}

namespace {
Content from_json_within(const nlohmann::json& value, int remaining_depth);
}

Content Content::from_json(const nlohmann::json& value) { return from_json_within(value, syntax::kNestingLimit); }

namespace {

Content from_json_within(const nlohmann::json& value, int remaining_depth) {
  using Kind = Content::Kind;
  Content c;
  // Only arrays and objects use up depth, and the count is passed by value, so siblings do not
  // share it. Starting from 128, the 127th level leaves 1 and passes; the 128th reaches 0 and
  // throws before its children are visited.
  if (value.is_structured() && --remaining_depth == 0) throw ReadFailure(syntax::kRecursionLimitExceeded);
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: c.kind = Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      c.kind = Kind::Bool;
      c.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      c.kind = Kind::U64;
      c.u64 = value.get<uint64_t>();
      break;
    // A non-negative signed number is stored as U64, so 5 gets the same kind whether the json held
    // it signed or unsigned; I64 is left for negatives.
    case nlohmann::json::value_t::number_integer: {
      const auto v = value.get<int64_t>();
      if (v >= 0) {
        c.kind = Kind::U64;
        c.u64 = static_cast<uint64_t>(v);
      } else {
        c.kind = Kind::I64;
        c.i64 = v;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      c.kind = Kind::F64;
      c.f64 = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      c.kind = Kind::String;
      c.string = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      c.kind = Kind::Seq;
      c.seq.reserve(value.size());
      for (const auto& v : value) c.seq.push_back(from_json_within(v, remaining_depth));
      break;
    case nlohmann::json::value_t::object:
      c.kind = Kind::Map;
      c.map.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) c.map.emplace_back(it.key(), from_json_within(it.value(), remaining_depth));
      break;
    case nlohmann::json::value_t::binary:
      c.kind = Kind::Seq;
      // Each byte becomes a U64 element, and the sequence costs no depth because binary is not
      // structured.
      for (auto b : value.get_binary()) {
        Content e;
        e.kind = Kind::U64;
        e.u64 = b;
        c.seq.push_back(std::move(e));
      }
      break;
  }
  return c;
}

}  // namespace

}  // namespace veltrane::json

// A JSON value kept exactly as read: members in order, repeated keys kept,
// number kinds (unsigned, signed, float) kept. The reader buffers the members
// of an internally tagged record into it before the tag is known, and reads
// records out of a JSON value through it (`ContentSource`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/read_error.hpp"

namespace veltrane::json {

struct Content {
  enum class Kind { Null, Bool, U64, I64, F64, String, Seq, Map };
  // Not defaulted: clang would define it while `map`'s element type is still
  // incomplete.
  Content() {}
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  std::string string;
  std::vector<Content> seq;
  std::vector<std::pair<std::string, Content>> map;

  Unexpected unexpected() const;
  // Last of equal keys wins, as for any JSON value.
  nlohmann::json to_json() const;
  // Throws ReadFailure ("recursion limit exceeded") for a value nested as
  // deep as syntax::kNestingLimit.
  static Content from_json(const nlohmann::json& value);
};

// Reads typed values out of a Content tree. Errors carry no position.
// `value_mode` selects the wording for an array with elements left over
// ("fewer elements in array" when reading a JSON value given by a caller,
// "N elements in sequence" for buffered members).
class ContentSource {
 public:
  ContentSource(const Content& content, bool value_mode) : c_(content), value_mode_(value_mode) {}

  const Content& content() const { return c_; }
  bool value_mode() const { return value_mode_; }

  [[noreturn]] void invalid_type(std::string_view expected) const {
    throw ReadFailure(msg::invalid_type(c_.unexpected(), expected));
  }

  void deserialize_bool(bool& out) const {
    if (c_.kind != Content::Kind::Bool) invalid_type("a boolean");
    out = c_.boolean;
  }

  template <class Num, class Visit>
  void deserialize_number(Visit&& visit, std::string_view expected) const {
    switch (c_.kind) {
      case Content::Kind::U64: visit(Unexpected::unsigned_of(c_.u64)); return;
      case Content::Kind::I64: visit(Unexpected::signed_of(c_.i64)); return;
      case Content::Kind::F64: visit(Unexpected::float_of(c_.f64)); return;
      default: invalid_type(expected);
    }
  }

  template <class F>
  void deserialize_str(F&& visit_str, std::string_view expected) const {
    if (c_.kind != Content::Kind::String) invalid_type(expected);
    visit_str(std::string_view(c_.string));
  }

  // true: the value is null (none).
  bool deserialize_option() const { return c_.kind == Content::Kind::Null; }

  void deserialize_unit() const {
    if (c_.kind != Content::Kind::Null) invalid_type("unit");
  }

  void deserialize_any_json(nlohmann::json& out) const { out = c_.to_json(); }
  void deserialize_any_content(Content& out) const { out = c_; }

  class MapAccess;
  class SeqAccess;
  class EnumAccess;

  template <class V> void deserialize_struct(V& visitor) const;
  template <class V> void deserialize_seq(V& visitor) const;
  template <class V> void deserialize_map(V& visitor) const;
  // Map or sequence; other values are refused with the visitor's expecting text.
  template <class V> void deserialize_compound(V& visitor) const { deserialize_struct(visitor); }
  template <class V> void deserialize_enum(V& visitor) const;

 private:
  template <class V> void visit_seq_checked(V& visitor) const;

  const Content& c_;
  bool value_mode_;
};

class ContentSource::MapAccess {
 public:
  MapAccess(const ContentSource& src) : src_(src) {}
  bool next_key(std::string& key) {
    const auto& m = src_.content().map;
    if (pos_ >= m.size()) return false;
    key = m[pos_].first;
    return true;
  }
  template <class T> void next_value(T& out);
  void skip_value() { ++pos_; }
  void next_value_content(Content& out) { out = src_.content().map[pos_++].second; }
  template <class F> void next_value_identifier(F&& visit_str, std::string_view expected) {
    ContentSource inner(src_.content().map[pos_++].second, src_.value_mode());
    inner.deserialize_str(std::forward<F>(visit_str), expected);
  }

 private:
  const ContentSource& src_;
  size_t pos_ = 0;
};

class ContentSource::SeqAccess {
 public:
  SeqAccess(const ContentSource& src) : src_(src) {}
  template <class T> bool next_element(T& out);
  bool next_element_content(Content& out) {
    const auto& s = src_.content().seq;
    if (pos_ >= s.size()) return false;
    out = s[pos_++];
    return true;
  }
  template <class F> bool next_element_identifier(F&& visit_str, std::string_view expected) {
    const auto& s = src_.content().seq;
    if (pos_ >= s.size()) return false;
    ContentSource inner(s[pos_++], src_.value_mode());
    inner.deserialize_str(std::forward<F>(visit_str), expected);
    return true;
  }
  size_t consumed() const { return pos_; }
  size_t remaining() const { return src_.content().seq.size() - pos_; }

 private:
  const ContentSource& src_;
  size_t pos_ = 0;
};

class ContentSource::EnumAccess {
 public:
  EnumAccess(const ContentSource& src, const std::string& name, const Content* value)
      : src_(src), name_(name), value_(value) {}
  template <class F> void variant(F&& visit_str) { visit_str(std::string_view(name_)); }
  void unit_variant() {
    if (value_) ContentSource(*value_, src_.value_mode()).deserialize_unit();
  }
  template <class T> void newtype_variant(T& out);
  template <class V> void struct_variant(V& visitor) {
    if (!value_) throw ReadFailure(msg::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "struct variant"));
    ContentSource inner(*value_, src_.value_mode());
    if (value_->kind != Content::Kind::Map && value_->kind != Content::Kind::Seq) inner.invalid_type("struct variant");
    inner.deserialize_struct(visitor);
  }

 private:
  const ContentSource& src_;
  const std::string& name_;
  const Content* value_;
};

template <class V> void ContentSource::visit_seq_checked(V& visitor) const {
  SeqAccess seq(*this);
  visitor.visit_seq(seq);
  if (seq.remaining() != 0) {
    if (value_mode_) {
      throw ReadFailure(msg::invalid_length(c_.seq.size(), "fewer elements in array"));
    }
    const size_t n = seq.consumed();
    throw ReadFailure(msg::invalid_length(c_.seq.size(), n == 1 ? std::string("1 element in sequence")
                                                                 : std::to_string(n) + " elements in sequence"));
  }
}

template <class V> void ContentSource::deserialize_struct(V& visitor) const {
  if (c_.kind == Content::Kind::Map) {
    MapAccess map(*this);
    visitor.visit_map(map);
  } else if (c_.kind == Content::Kind::Seq) {
    visit_seq_checked(visitor);
  } else {
    invalid_type(visitor.expecting());
  }
}

template <class V> void ContentSource::deserialize_seq(V& visitor) const {
  if (c_.kind != Content::Kind::Seq) invalid_type(visitor.expecting());
  visit_seq_checked(visitor);
}

template <class V> void ContentSource::deserialize_map(V& visitor) const {
  if (c_.kind != Content::Kind::Map) invalid_type(visitor.expecting());
  MapAccess map(*this);
  visitor.visit_map(map);
}

template <class V> void ContentSource::deserialize_enum(V& visitor) const {
  if (c_.kind == Content::Kind::Map) {
    if (c_.map.size() != 1) {
      throw ReadFailure(msg::invalid_value(Unexpected::of(Unexpected::Kind::Map), "map with a single key"));
    }
    EnumAccess access(*this, c_.map[0].first, &c_.map[0].second);
    visitor.visit_enum(access);
  } else if (c_.kind == Content::Kind::String) {
    EnumAccess access(*this, c_.string, nullptr);
    visitor.visit_enum(access);
  } else {
    invalid_type("string or map");
  }
}

}  // namespace veltrane::json

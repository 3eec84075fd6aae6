// Compact JSON writer: no white space between tokens; strings escaped only
// where JSON requires (quote, backslash, controls as \b \f \n \r \t or
// \u00xx), everything else written as UTF-8 (invalid bytes become U+FFFD).
// Two modes: members in declaration order, or keys sorted by their UTF-8
// bytes at every depth (records, unions and JSON values alike).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::json {

class Writer {
 public:
  explicit Writer(bool sorted_keys = false) : sorted_(sorted_keys) {}

  bool sorted() const { return sorted_; }
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void null();
  void boolean(bool v);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // non-finite: null
  void string(std::string_view v);
  // Text that is already one compact JSON value.
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

 private:
  template <class J> void write_json(const J& v);
  void before_value();

  struct Frame {
    bool array;
    bool first;
  };
  bool sorted_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes).
void append_json_string(std::string& out, std::string_view s);
// The same as the page's text spells it (nlohmann's dump with non-ASCII
// escaped): DEL and every code point past it as \uxxxx in lower-case hex, those
// past U+FFFF as a surrogate pair; invalid UTF-8 is made lossy first.
void append_json_string_ascii(std::string& out, std::string_view s);

// Compact text of a JSON value; `sorted` also orders ordered_json members.
std::string dump_compact(const nlohmann::json& v);
std::string dump_compact(const nlohmann::ordered_json& v);
std::string dump_sorted(const nlohmann::ordered_json& v);

}  // namespace veltrane::json

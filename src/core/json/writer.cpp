/*
 * Turns a stream of calls into JSON text appended to one string. Values and opening brackets first
 * pass through before_value, which settles the comma from the innermost frame on the stack, while
 * key places the commas between object members. Whole JSON values are walked recursively by
 * write_json, which uses the same public calls, so declared types and JSON values share one set of
 * separator and escaping rules. Calls must nest: each begin needs its matching end, and key may
 * come only inside an object, just before its value.
 */
#include "core/json/writer.hpp"

#include <algorithm>

#include "core/json/float_format.hpp"
#include "core/json/plain_ascii.hpp"
#include "core/utf8.hpp"

namespace veltrane::json {

namespace {

// `raw`, or its lossy form kept in `fixed` when it is not valid UTF-8.
std::string_view valid_text(std::string_view raw, std::string& fixed) {
  // The returned view points either at the caller's bytes or into `fixed`, so `fixed` must outlive
  // it and stay unchanged while it is in use.
  if (is_valid_utf8(raw)) return raw;
  fixed = lossy_utf8(raw);
  return fixed;
}

// The two-character escape of `c`, or null when it has none.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string fixed;
  const std::string_view s = valid_text(raw, fixed);
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = short_escape(c);
    if (!esc && c >= 0x20) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_json_string_ascii(std::string& out, std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  // Mostly ASCII: the UTF-8 check runs only once a byte past it shows up.
  std::string fixed;
  std::string_view s = raw;
  bool checked = false;
  const auto u_escape = [&](uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
  };
  // `out` may already hold text, so a restart must cut back to this offset plus the opening quote,
  // not to an empty string.
  const size_t start = out.size();
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    i += plain_ascii_prefix(s.substr(i));
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && !checked) {
      // Set before the check so the scan validates once at most; after a restart the replaced text
      // is taken as valid.
      checked = true;
      if (!is_valid_utf8(s)) {
        // Start again on the lossy text.
        fixed = lossy_utf8(s);
        s = fixed;
        out.resize(start + 1);
        run = i = 0;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    if (c < 0x80) {
      if (const char* esc = short_escape(c)) {
        out += esc;
      } else {
        u_escape(c);
      }
      ++i;
    } else {
      // Valid UTF-8 here: the lead byte gives the length.
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. Each continuation byte then adds six bits.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (cp <= 0xFFFF) {
        u_escape(cp);
      } else {
        // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition.
        // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
        u_escape(0xD7C0 + (cp >> 10));
        u_escape(0xDC00 + (cp & 0x3FF));
      }
      i += len;
    }
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// A value right after a key takes no comma, and a top-level value has no frame, so only array
// elements get one here.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty() && stack_.back().array) {
    if (!stack_.back().first) out_.push_back(',');
    stack_.back().first = false;
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::f64(double v) {
  before_value();
  append_float(out_, v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}
void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}
// The separator belongs to the parent, so before_value has to run before the new frame is pushed;
// afterwards it would look at the wrong frame.
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({false, true});
}
// The key is written at once, even in sorted mode: code that emits its own members must call this
// in the wanted order. The stack must not be empty.
void Writer::key(std::string_view k) {
  if (!stack_.back().first) out_.push_back(',');
  stack_.back().first = false;
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
}
void Writer::end_object() {
  stack_.pop_back();
  out_.push_back('}');
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true, true});
}
void Writer::end_array() {
  stack_.pop_back();
  out_.push_back(']');
}

template <class J>
void Writer::write_json(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: null(); return;
    case nlohmann::json::value_t::boolean: boolean(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_unsigned: u64(v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: i64(v.template get<int64_t>()); return;
    case nlohmann::json::value_t::number_float: f64(v.template get<double>()); return;
    case nlohmann::json::value_t::string: string(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) write_json(e);
      end_array();
      return;
    case nlohmann::json::value_t::object: {
      begin_object();
      // Holds views and pointers into `v`, not copies, so `v` must stay unchanged until the loop
      // below ends.
      std::vector<std::pair<std::string_view, const J*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      if (sorted_) {
        // string_view compares chars as unsigned bytes, so a non-ASCII key sorts after the ASCII
        // ones.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      for (const auto& [k, m] : members) {
        key(k);
        write_json(*m);
      }
      end_object();
      return;
    }
    // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
    case nlohmann::json::value_t::binary:
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      end_array();
      return;
  }
}

void Writer::value(const nlohmann::json& v) { write_json(v); }
void Writer::value(const nlohmann::ordered_json& v) { write_json(v); }

std::string dump_compact(const nlohmann::json& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}
std::string dump_compact(const nlohmann::ordered_json& v) {
  Writer w(false);
  w.value(v);
  return w.take();
}
// Only ordered_json needs this variant: a plain nlohmann::json already iterates its keys in sorted
// order.
std::string dump_sorted(const nlohmann::ordered_json& v) {
  Writer w(true);
  w.value(v);
  return w.take();
}

}  // namespace veltrane::json

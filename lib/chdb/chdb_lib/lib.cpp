#include "chdb_lib/lib.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "core/json/uuid.hpp"

namespace chdb_lib {

namespace {

using nlohmann::json;

void append_string(std::string& out, std::string_view s) {
  // Replace, never throw: every text written here is meant to be UTF-8.
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_bytes(std::string& out, const Bytes& bytes) {
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out.push_back('[');
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    unsigned v = bytes[i];
    int n = 0;
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back(']');
}

void append_error(std::string& out, const Error& e) {
  out += "{\"GenericError\":";
  append_string(out, e.message());
  out += "}";
}

// Parses one line strictly: the whole line is one JSON value (whitespace
// around it allowed) and no object repeats a key. nlohmann keeps only the
// last of repeated keys, so they are spotted while parsing.
std::optional<json> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: keys.pop_back(); break;
      case json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  json value = json::parse(line.begin(), line.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// Field readers: nullopt for a missing member or one of another type.
const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const json& obj, const char* name) {
  const json* v = member(obj, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// An externally tagged enum value: its variant name and, for a data
// variant, the data (null for a bare name).
struct Tagged {
  std::string name;
  const json* data = nullptr;
};

std::optional<Tagged> tagged(const json& v) {
  if (v.is_string()) return Tagged{v.get<std::string>(), nullptr};
  if (v.is_object() && v.size() == 1) return Tagged{v.begin().key(), &v.begin().value()};
  return std::nullopt;
}

// A unit variant: the bare name, or the name with null.
bool is_unit(const Tagged& t) { return t.data == nullptr || t.data->is_null(); }

std::optional<Error> parse_error(const json& v) {
  auto t = tagged(v);
  if (!t || t->name != "GenericError" || !t->data || !t->data->is_string()) return std::nullopt;
  return Error::generic(t->data->get<std::string>());
}

std::optional<ChdbWorkerRequestData> parse_request_data(const json& v) {
  auto t = tagged(v);
  if (!t) return std::nullopt;
  if (t->name == "Terminate") {
    if (!is_unit(*t)) return std::nullopt;
    return request::Terminate{};
  }
  if (!t->data || !t->data->is_object()) return std::nullopt;
  const json& d = *t->data;
  if (t->name == "QueryReturn") {
    auto query = text_member(d, "query");
    auto format = text_member(d, "format");
    auto multi = bool_member(d, "multiquery");
    if (!query || !format || !multi) return std::nullopt;
    return request::QueryReturn{*query, *format, *multi};
  }
  if (t->name == "QueryToFile") {
    auto outfile = text_member(d, "outfile");
    auto query = text_member(d, "query");
    auto format = text_member(d, "format");
    auto multi = bool_member(d, "multiquery");
    if (!outfile || !query || !format || !multi) return std::nullopt;
    return request::QueryToFile{*outfile, *query, *format, *multi};
  }
  if (t->name == "SetNamedCollections") {
    auto xml = text_member(d, "named_collections_xml");
    if (!xml) return std::nullopt;
    return request::SetNamedCollections{*xml};
  }
  if (t->name == "Cancel") {
    auto id = text_member(d, "id");
    if (!id) return std::nullopt;
    auto parsed = parse_request_id(*id);
    if (!parsed) return std::nullopt;
    return request::Cancel{*parsed};
  }
  return std::nullopt;
}

std::optional<ChdbWorkerResponseData> parse_response_data(const json& v) {
  auto t = tagged(v);
  if (!t) return std::nullopt;
  if (t->name == "SetNamedCollectionsSuccess") {
    if (!is_unit(*t)) return std::nullopt;
    return response::SetNamedCollectionsSuccess{};
  }
  if (t->name == "TerminateSuccess") {
    if (!is_unit(*t)) return std::nullopt;
    return response::TerminateSuccess{};
  }
  if (t->name == "CancelResponse") {
    if (!is_unit(*t)) return std::nullopt;
    return response::CancelResponse{};
  }
  if (!t->data) return std::nullopt;
  const json& d = *t->data;
  if (t->name == "WorkerStarted") {
    auto inner = tagged(d);
    if (!inner || !inner->data) return std::nullopt;
    if (inner->name == "Ok" && inner->data->is_null()) return response::WorkerStarted{std::nullopt};
    if (inner->name == "Err") {
      auto e = parse_error(*inner->data);
      if (!e) return std::nullopt;
      return response::WorkerStarted{std::move(*e)};
    }
    return std::nullopt;
  }
  if (t->name == "QueryReturn") {
    if (d.is_null()) return response::QueryReturn{std::nullopt};
    if (!d.is_array()) return std::nullopt;
    Bytes bytes;
    bytes.reserve(d.size());
    for (const auto& b : d) {
      if (!b.is_number_unsigned() && !b.is_number_integer()) return std::nullopt;
      if (b.is_number_float()) return std::nullopt;
      const auto n = b.get<int64_t>();
      if (n < 0 || n > 255) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(n));
    }
    return response::QueryReturn{std::move(bytes)};
  }
  if (t->name == "QueryToFile") {
    if (d.is_null()) return response::QueryToFile{std::nullopt};
    if (!d.is_number_integer()) return std::nullopt;
    const auto n = d.get<int64_t>();
    if (n < -128 || n > 127) return std::nullopt;
    return response::QueryToFile{static_cast<int8_t>(n)};
  }
  return std::nullopt;
}

}  // namespace

std::string new_request_id() { return veltrane::Uuid::new_v4().to_string(); }

std::optional<std::string> parse_request_id(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return out;
}

std::string to_json(const ChdbWorkerRequest& request) {
  std::string out = "{\"id\":";
  append_string(out, request.id);
  out += ",\"data\":";
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, request::QueryReturn>) {
          out += "{\"QueryReturn\":{\"query\":";
          append_string(out, d.query);
          out += ",\"format\":";
          append_string(out, d.format);
          out += d.multiquery ? ",\"multiquery\":true}}" : ",\"multiquery\":false}}";
        } else if constexpr (std::is_same_v<T, request::QueryToFile>) {
          out += "{\"QueryToFile\":{\"outfile\":";
          append_string(out, d.outfile);
          out += ",\"query\":";
          append_string(out, d.query);
          out += ",\"format\":";
          append_string(out, d.format);
          out += d.multiquery ? ",\"multiquery\":true}}" : ",\"multiquery\":false}}";
        } else if constexpr (std::is_same_v<T, request::SetNamedCollections>) {
          out += "{\"SetNamedCollections\":{\"named_collections_xml\":";
          append_string(out, d.named_collections_xml);
          out += "}}";
        } else if constexpr (std::is_same_v<T, request::Terminate>) {
          out += "\"Terminate\"";
        } else {
          out += "{\"Cancel\":{\"id\":";
          append_string(out, d.id);
          out += "}}";
        }
      },
      request.data);
  out += "}";
  return out;
}

std::string to_json(const ChdbWorkerResponse& response) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  append_string(out, response.id);
  out += ",\"data\":";
  if (const auto* e = std::get_if<Error>(&response.data)) {
    out += "{\"Err\":";
    append_error(out, *e);
    out += "}}";
    return out;
  }
  out += "{\"Ok\":";
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, response::WorkerStarted>) {
          out += "{\"WorkerStarted\":";
          if (d.error) {
            out += "{\"Err\":";
            append_error(out, *d.error);
            out += "}}";
          } else {
            out += "{\"Ok\":null}}";
          }
        } else if constexpr (std::is_same_v<T, response::QueryReturn>) {
          out += "{\"QueryReturn\":";
          if (d.output) {
            append_bytes(out, *d.output);
          } else {
            out += "null";
          }
          out += "}";
        } else if constexpr (std::is_same_v<T, response::QueryToFile>) {
          out += "{\"QueryToFile\":";
          out += d.written ? std::to_string(static_cast<int>(*d.written)) : std::string("null");
          out += "}";
        } else if constexpr (std::is_same_v<T, response::SetNamedCollectionsSuccess>) {
          out += "\"SetNamedCollectionsSuccess\"";
        } else if constexpr (std::is_same_v<T, response::TerminateSuccess>) {
          out += "\"TerminateSuccess\"";
        } else {
          out += "\"CancelResponse\"";
        }
      },
      std::get<ChdbWorkerResponseData>(response.data));
  out += "}}";
  return out;
}

std::optional<ChdbWorkerRequest> parse_request(std::string_view line) {
  auto v = parse_line(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto id_text = text_member(*v, "id");
  const json* data = member(*v, "data");
  if (!id_text || !data) return std::nullopt;
  auto id = parse_request_id(*id_text);
  auto parsed = parse_request_data(*data);
  if (!id || !parsed) return std::nullopt;
  return ChdbWorkerRequest{*id, std::move(*parsed)};
}

std::optional<ChdbWorkerResponse> parse_response(std::string_view line) {
  auto v = parse_line(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto id_text = text_member(*v, "id");
  const json* data = member(*v, "data");
  if (!id_text || !data) return std::nullopt;
  auto id = parse_request_id(*id_text);
  auto outcome = tagged(*data);
  if (!id || !outcome || !outcome->data) return std::nullopt;
  if (outcome->name == "Ok") {
    auto parsed = parse_response_data(*outcome->data);
    if (!parsed) return std::nullopt;
    return ChdbWorkerResponse{*id, std::move(*parsed)};
  }
  if (outcome->name == "Err") {
    auto e = parse_error(*outcome->data);
    if (!e) return std::nullopt;
    return ChdbWorkerResponse{*id, std::move(*e)};
  }
  return std::nullopt;
}

}  // namespace chdb_lib

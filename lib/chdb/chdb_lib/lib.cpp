#include "chdb_lib/lib.hpp"

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace chdb_lib {

namespace json = veltrane::json;

namespace {

// A request id on the line: hyphenated UUID text, either case on reading,
// kept in lower case.
struct WireId {
  std::string text;
};

}  // namespace

namespace request {
VELTRANE_JSON_RECORD(QueryReturn, query, format, multiquery)
VELTRANE_JSON_RECORD(QueryToFile, outfile, query, format, multiquery)
VELTRANE_JSON_RECORD(SetNamedCollections, named_collections_xml)
}  // namespace request

namespace {

struct WireCancel {
  WireId id;
};
VELTRANE_JSON_RECORD(WireCancel, id)

struct WireRequestData {
  std::variant<request::QueryReturn, request::QueryToFile, request::SetNamedCollections, request::Terminate,
               WireCancel>
      value;
};
constexpr auto json_union(WireRequestData*) {
  return json::external_union<WireRequestData>(
      "ChdbWorkerRequestData", &WireRequestData::value, json::struct_variant("QueryReturn"),
      json::struct_variant("QueryToFile"), json::struct_variant("SetNamedCollections"),
      json::unit_variant("Terminate"), json::struct_variant("Cancel"));
}

struct WireRequest {
  WireId id;
  WireRequestData data;
};
VELTRANE_JSON_RECORD(WireRequest, id, data)

struct WireError {
  std::variant<std::string> value;
};
constexpr auto json_union(WireError*) {
  return json::external_union<WireError>("Error", &WireError::value, json::newtype_variant("GenericError"));
}

using WireStarted = json::OkOrErr<std::monostate, WireError>;

struct WireResponseData {
  std::variant<WireStarted, std::optional<Bytes>, std::optional<int8_t>, response::SetNamedCollectionsSuccess,
               response::TerminateSuccess, response::CancelResponse>
      value;
};
constexpr auto json_union(WireResponseData*) {
  return json::external_union<WireResponseData>(
      "ChdbWorkerResponseData", &WireResponseData::value, json::newtype_variant("WorkerStarted"),
      json::newtype_variant("QueryReturn"), json::newtype_variant("QueryToFile"),
      json::unit_variant("SetNamedCollectionsSuccess"), json::unit_variant("TerminateSuccess"),
      json::unit_variant("CancelResponse"));
}

struct WireResponse {
  WireId id;
  json::OkOrErr<WireResponseData, WireError> data;
};
VELTRANE_JSON_RECORD(WireResponse, id, data)

WireError wire_error(const Error& e) { return WireError{e.message()}; }
Error from_wire(const WireError& e) { return Error::generic(std::get<0>(e.value)); }

}  // namespace
}  // namespace chdb_lib

template <>
struct veltrane::json::Codec<chdb_lib::WireId> {
  template <class Src> static void read(Src& src, chdb_lib::WireId& out) {
    src.deserialize_str(
        [&](std::string_view s) {
          auto id = chdb_lib::parse_request_id(s);
          if (!id) throw ReadFailure(msg::invalid_value(Unexpected::str_of(s), "a hyphenated UUID"));
          out.text = std::move(*id);
        },
        "a UUID string");
  }
  static void write(Writer& w, const chdb_lib::WireId& v) { w.string(v.text); }
};

namespace chdb_lib {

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
  WireRequest wire{WireId{request.id}, {}};
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, request::Cancel>) {
          wire.data.value = WireCancel{WireId{d.id}};
        } else {
          wire.data.value = d;
        }
      },
      request.data);
  return json::to_string(wire);
}

std::string to_json(const ChdbWorkerResponse& response) {
  WireResponse wire{WireId{response.id}, {}};
  if (const auto* e = std::get_if<Error>(&response.data)) {
    wire.data.value.emplace<1>(wire_error(*e));
    return json::to_string(wire);
  }
  auto& out = wire.data.value.emplace<0>().value;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, response::WorkerStarted>) {
          WireStarted started;
          if (d.error) started.value.emplace<1>(wire_error(*d.error));
          out = std::move(started);
        } else if constexpr (std::is_same_v<T, response::QueryReturn>) {
          out = d.output;
        } else if constexpr (std::is_same_v<T, response::QueryToFile>) {
          out = d.written;
        } else {
          out = d;
        }
      },
      std::get<ChdbWorkerResponseData>(response.data));
  return json::to_string(wire);
}

veltrane::Result<ChdbWorkerRequest> parse_request(std::string_view line) {
  auto wire = json::from_str<WireRequest>(line);
  if (!wire) return wire.error();
  ChdbWorkerRequest out{std::move(wire->id.text), {}};
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, WireCancel>) {
          out.data = request::Cancel{std::move(d.id.text)};
        } else {
          out.data = std::move(d);
        }
      },
      wire->data.value);
  return out;
}

std::optional<std::string> request_id_of(std::string_view line) {
  // nlohmann's parser keeps its own stack, so deep nesting cannot exhaust ours.
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  return parse_request_id(id->get_ref<const std::string&>());
}

veltrane::Result<ChdbWorkerResponse> parse_response(std::string_view line) {
  auto wire = json::from_str<WireResponse>(line);
  if (!wire) return wire.error();
  ChdbWorkerResponse out{std::move(wire->id.text), Error::generic("")};
  if (!wire->data.is_ok()) {
    out.data = from_wire(wire->data.err());
    return out;
  }
  ChdbWorkerResponseData data;
  auto& value = std::get<0>(wire->data.value).value;
  switch (value.index()) {
    case 0: {
      const auto& started = std::get<0>(value);
      data = response::WorkerStarted{started.is_ok() ? std::nullopt : std::optional<Error>(from_wire(started.err()))};
      break;
    }
    case 1: data = response::QueryReturn{std::move(std::get<1>(value))}; break;
    case 2: data = response::QueryToFile{std::get<2>(value)}; break;
    case 3: data = response::SetNamedCollectionsSuccess{}; break;
    case 4: data = response::TerminateSuccess{}; break;
    default: data = response::CancelResponse{}; break;
  }
  out.data = std::move(data);
  return out;
}

}  // namespace chdb_lib

// What the front end and an import run exchange: the run configuration
// `EtlConfig`, the connector of a check or discover step, the outcome of a
// run and the event "etl_run:<run id>" that carries it. The configurations
// are read by the strict JSON reader (members by exact key, unknown members
// ignored, also as arrays of their values in order).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace veltrane::etl {

// One import run. `source_config` holds the user's secrets: it goes to the
// connector's standard input and nowhere else (never a file, log or event).
struct EtlConfig {
  std::string run_id;
  std::string source_image;
  std::string source_config;
  std::string configured_catalog;
  std::string destination_schema;
  std::optional<std::string> state;
  // Stream name -> raw table, as SQL text ready to follow "INSERT INTO ".
  nlohmann::json stream_to_raw_table_names;
  std::string container_id;
  std::string conn_id;
};
VELTRANE_JSON_RECORD(EtlConfig, run_id, source_image, source_config, configured_catalog, destination_schema, state,
                     stream_to_raw_table_names, container_id, conn_id)

// The connector of a check or discover step; a whole EtlConfig reads too.
struct EtlConfigCheckAndDiscover {
  std::string source_image;
  std::string source_config;
};
VELTRANE_JSON_RECORD(EtlConfigCheckAndDiscover, source_image, source_config)

inline constexpr const char* kCompletionSuccess = "success";
inline constexpr const char* kCompletionCanceled = "canceled";

// A run that ended without error: "success" or "canceled", and the state to
// resume from as compact JSON text (none: the connector reported none).
struct EtlOkResult {
  std::string completion_status;
  std::optional<std::string> state;
};
VELTRANE_JSON_RECORD(EtlOkResult, completion_status, state)

// "etl:<run id>", the run's key in the cancellation-token map.
std::string etl_run_token_key(const std::string& run_id);
// "etl_run:<run id>", the event that reports the run's end.
std::string etl_run_event_name(const std::string& run_id);
// {"Ok": EtlOkResult} or {"Err": the error's display text}.
nlohmann::json etl_run_event_payload(const Result<EtlOkResult>& outcome);

// A source image is one word of the docker command line; one that starts
// with "-" would be read as an option.
bool is_valid_source_image(std::string_view image);

// A container name as Docker accepts one (its ids are such names too): a
// letter or digit, then at least one more of letters, digits and "_.-".
// Anything else, an option's leading "-" among it, stays off the command line.
bool is_valid_container_name(std::string_view name);

}  // namespace veltrane::etl

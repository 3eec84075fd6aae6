// Records that command arguments decode into (camelCase argument keys, but
// snake_case members inside a record, as the front end sends them). The
// strict JSON reader gives their failure texts: missing, duplicate and
// mistyped members, unknown variants, array forms of the wrong length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "database/connection_details.hpp"

namespace veltrane::commands {

// The connection records are the connection layer's own.
using database::ConnectDetailsCreate;
using database::ConnectDetailsCreateFile;
using database::ConnectDetailsLoad;
using database::ConnectDetailsLoadFile;
using database::ConnectionType;
using database::DbConnectDetailsCreate;
using database::DbConnectDetailsLoad;

// One import run. Also accepted as an array of the nine values in order.
struct EtlConfig {
  std::string run_id;
  std::string source_image;
  std::string source_config;
  std::string configured_catalog;
  std::string destination_schema;
  std::optional<std::string> state;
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

}  // namespace veltrane::commands

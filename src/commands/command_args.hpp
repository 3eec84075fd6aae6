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
#include "etl/etl_config.hpp"

namespace veltrane::commands {

// The connection records are the connection layer's own.
using database::ConnectDetailsCreate;
using database::ConnectDetailsCreateFile;
using database::ConnectDetailsLoad;
using database::ConnectDetailsLoadFile;
using database::ConnectionType;
using database::DbConnectDetailsCreate;
using database::DbConnectDetailsLoad;

// The import's records are the import's own.
using etl::EtlConfig;
using etl::EtlConfigCheckAndDiscover;

}  // namespace veltrane::commands

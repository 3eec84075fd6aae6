// PostgreSQL's names of its built-in types, by type OID, as the system
// catalogue names them (array types with a leading underscore). Types created
// in a database have no entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane::pg {

std::optional<std::string_view> builtin_type_name(uint32_t oid);

}  // namespace veltrane::pg

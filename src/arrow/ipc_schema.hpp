// A schema in Arrow's IPC form: the encapsulated Schema message (the
// continuation marker, the metadata length, the Message flatbuffer padded to
// 8 bytes), as an IPC stream begins, and the base64 of it that Arrow's
// Parquet writers keep under "ARROW:schema" in a file's key-value metadata,
// so that an Arrow reader gets the original types back.
//
// Covers the types whose IPC form has no parameters (null, boolean, utf8,
// large utf8, binary, large binary) and flat fields; any other type fails
// with an ArrowError. Field metadata and dictionaries are not written.
#pragma once

#include <string>

#include "arrow/schema.hpp"
#include "core/result.hpp"

namespace veltrane::arrow {

inline constexpr const char* kArrowSchemaKey = "ARROW:schema";

Result<std::string> ipc_schema_message(const Schema& schema);
// Base64 (standard alphabet, padded) of ipc_schema_message.
Result<std::string> arrow_schema_metadata(const Schema& schema);

}  // namespace veltrane::arrow

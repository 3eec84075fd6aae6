// The metadata part of a decoded message: nothing of it is kept, and it is
// always written as {}.
#pragma once

#include "core/json/record.hpp"

namespace jupyter_client {

struct Metadata {};
VELTRANE_JSON_EMPTY_RECORD(Metadata)

}  // namespace jupyter_client

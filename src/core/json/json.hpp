// Everything of the strict JSON layer: declarations, reader, writers, UUID.
#pragma once

#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/uuid.hpp"
#include "core/json/write.hpp"
#include "core/json/writer.hpp"

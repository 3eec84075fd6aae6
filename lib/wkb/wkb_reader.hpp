// Reads one geometry in the OGC well-known binary form (little-endian, the
// seven classic 2-D types) from a ByteReader. On success the reader stands
// right after the geometry; bytes after it are not looked at. Counts in the
// data are never trusted for reserving memory.
#pragma once

#include <cstddef>
#include <variant>

#include "wkb/byte_reader.hpp"
#include "wkb/geometry.hpp"
#include "wkb/wkb_read_error.hpp"

namespace veltrane::wkb {

template <class T>
using WkbResult = std::variant<T, WKBReadError>;

// Collections (multi kinds included) nested deeper than this are refused,
// so hostile input cannot exhaust the stack.
inline constexpr size_t kMaxNestingDepth = 64;

WkbResult<Geometry> wkb_to_geom(ByteReader& reader);
// A point body: x then y.
WkbResult<Point> read_point(ByteReader& reader);
// A line string body: the count, then that many x, y pairs.
WkbResult<LineString> read_many_points(ByteReader& reader);

}  // namespace veltrane::wkb

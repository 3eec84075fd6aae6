/*
 * Decodes a geometry by recursive descent over one shared ByteReader. A header of byte order and
 * type code picks the body reader, and the multi kinds and collections return to the header step
 * for each element. Each step consumes the bytes it parses, so the calls must follow the layout of
 * the data. A failure travels up as the error alternative of the result, and the partly built
 * value is dropped.
 */
#include "wkb/wkb_reader.hpp"

#include <algorithm>
#include <utility>

namespace veltrane::wkb {

namespace {

constexpr size_t kCoordBytes = 16;
constexpr size_t kMinGeometryBytes = 9;  // byte order + type code + a count or more
constexpr size_t kMinRingBytes = 4;      // its point count

WKBReadError end_of_data() { return WKBReadError::io(unexpected_end_of_data()); }

// Room for at most as many elements as the rest of the buffer could hold.
size_t bounded_reserve(uint32_t count, size_t remaining, size_t element_bytes) {
  // The result only sizes the allocation; the loops still run to the full count. A count of
  // 4,000,000,000 with 160 bytes left and 16-byte elements reserves 10, and the loop then ends on
  // the first short read.
  return std::min<size_t>(count, remaining / element_bytes);
}

WkbResult<Polygon> read_polygon_body(ByteReader& reader) {
  auto rings = reader.read_u32_le();
  if (!rings) return end_of_data();
  // The count includes the exterior ring, so zero has to leave here: *rings - 1 below is unsigned
  // and would wrap to 4294967295.
  if (*rings == 0) return Polygon{};
  auto exterior = read_many_points(reader);
  if (auto* e = std::get_if<WKBReadError>(&exterior)) return std::move(*e);
  std::vector<LineString> interiors;
  interiors.reserve(bounded_reserve(*rings - 1, reader.remaining(), kMinRingBytes));
  for (uint32_t i = 1; i < *rings; ++i) {
    auto ring = read_many_points(reader);
    if (auto* e = std::get_if<WKBReadError>(&ring)) return std::move(*e);
    interiors.push_back(std::move(std::get<LineString>(ring)));
  }
  return make_polygon(std::move(std::get<LineString>(exterior)), std::move(interiors));
}

WkbResult<Geometry> read_geometry(ByteReader& reader, size_t depth);

// The elements of a multi kind or a collection; `Element` is the kind each
// element must be (Geometry accepts any).
template <class Element>
WkbResult<std::vector<Element>> read_elements(ByteReader& reader, size_t depth) {
  // The outermost geometry has depth 0, so containers at depths 0 to 63 are read and one at depth
  // 64 is refused before its count is consumed.
  if (depth >= kMaxNestingDepth) return WKBReadError::nesting_too_deep();
  auto count = reader.read_u32_le();
  if (!count) return end_of_data();
  std::vector<Element> out;
  out.reserve(bounded_reserve(*count, reader.remaining(), kMinGeometryBytes));
  for (uint32_t i = 0; i < *count; ++i) {
    // Elements carry their own byte order and type code, hence the full header step and not a body
    // reader.
    auto element = read_geometry(reader, depth + 1);
    if (auto* e = std::get_if<WKBReadError>(&element)) return std::move(*e);
    auto& geometry = std::get<Geometry>(element);
    if constexpr (std::is_same_v<Element, Geometry>) {
      out.push_back(std::move(geometry));
    } else {
      auto* typed = std::get_if<Element>(&geometry.value);
      // A line string inside a multi point is parsed whole first, and only then refused for its
      // kind.
      if (!typed) return WKBReadError::wrong_type();
      out.push_back(std::move(*typed));
    }
  }
  return out;
}

template <class Element, class Multi>
WkbResult<Geometry> read_multi(ByteReader& reader, size_t depth) {
  auto elements = read_elements<Element>(reader, depth);
  if (auto* e = std::get_if<WKBReadError>(&elements)) return std::move(*e);
  return Geometry{Multi{std::move(std::get<std::vector<Element>>(elements))}};
}

template <class T>
WkbResult<Geometry> as_geometry(WkbResult<T> r) {
  if (auto* e = std::get_if<WKBReadError>(&r)) return std::move(*e);
  return Geometry{std::move(std::get<T>(r))};
}

WkbResult<Geometry> read_geometry(ByteReader& reader, size_t depth) {
  auto order = reader.read_u8();
  if (!order) return end_of_data();
  // Zero is a valid marker for big-endian data, so it gets its own error; a byte such as 2 is no
  // marker at all.
  if (*order == 0) return WKBReadError::unsupported_big_endian();
  if (*order != 1) return WKBReadError::invalid_byte_order(*order);
  auto type = reader.read_u32_le();
  if (!type) return end_of_data();
  switch (*type) {
    case 1:
      return as_geometry(read_point(reader));
    case 2:
      return as_geometry(read_many_points(reader));
    case 3:
      return as_geometry(read_polygon_body(reader));
    case 4:
      return read_multi<Point, MultiPoint>(reader, depth);
    case 5:
      return read_multi<LineString, MultiLineString>(reader, depth);
    case 6:
      return read_multi<Polygon, MultiPolygon>(reader, depth);
    case 7:
      return read_multi<Geometry, GeometryCollection>(reader, depth);
    default:
      return WKBReadError::unsupported_type(*type);
  }
}

}  // namespace

WkbResult<Point> read_point(ByteReader& reader) {
  auto x = reader.read_f64_le();
  if (!x) return end_of_data();
  auto y = reader.read_f64_le();
  if (!y) return end_of_data();
  return Point{Coord{*x, *y}};
}

// A count of zero gives an empty line, not an error. The polygon reader uses this for its rings
// too, as both have the same layout.
WkbResult<LineString> read_many_points(ByteReader& reader) {
  auto count = reader.read_u32_le();
  if (!count) return end_of_data();
  LineString line;
  line.coords.reserve(bounded_reserve(*count, reader.remaining(), kCoordBytes));
  for (uint32_t i = 0; i < *count; ++i) {
    auto point = read_point(reader);
    if (auto* e = std::get_if<WKBReadError>(&point)) return std::move(*e);
    line.coords.push_back(std::get<Point>(point).coord);
  }
  return line;
}

WkbResult<Geometry> wkb_to_geom(ByteReader& reader) { return read_geometry(reader, 0); }

}  // namespace veltrane::wkb

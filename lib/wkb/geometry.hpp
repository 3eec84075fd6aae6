// The two-dimensional geometry value the WKB reader produces: the seven
// classic kinds with 64-bit coordinates. Polygons built with make_polygon
// have closed rings; nothing else is normalised (NaN coordinates stay).
#pragma once

#include <variant>
#include <vector>

namespace veltrane::wkb {

struct Coord {
  double x = 0;
  double y = 0;
};

struct Point {
  Coord coord;
};

struct LineString {
  std::vector<Coord> coords;
};

struct Polygon {
  LineString exterior;
  std::vector<LineString> interiors;
};

struct MultiPoint {
  std::vector<Point> points;
};

struct MultiLineString {
  std::vector<LineString> lines;
};

struct MultiPolygon {
  std::vector<Polygon> polygons;
};

struct Geometry;

struct GeometryCollection {
  std::vector<Geometry> geometries;
};

struct Geometry {
  std::variant<Point, LineString, Polygon, MultiPoint, MultiLineString, MultiPolygon, GeometryCollection> value;
};

// A ring that is not empty and does not end where it starts gets its first
// coordinate appended, so every polygon ring is closed.
inline void close_ring(LineString& ring) {
  if (ring.coords.empty()) return;
  const Coord first = ring.coords.front();
  const Coord last = ring.coords.back();
  // Compared bit for bit in effect: a NaN ring end never equals its start,
  // so such a ring is closed by repeating the start, as for any other value.
  if (!(first.x == last.x && first.y == last.y)) ring.coords.push_back(first);
}

inline Polygon make_polygon(LineString exterior, std::vector<LineString> interiors) {
  close_ring(exterior);
  for (auto& ring : interiors) close_ring(ring);
  return Polygon{std::move(exterior), std::move(interiors)};
}

}  // namespace veltrane::wkb

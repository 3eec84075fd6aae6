/*
 * Builds the text by appending to one string that the helpers share by reference. A visitor picks
 * the overload for the geometry's kind, which writes the tag and then the body; the multi kinds
 * and collections go through a common list writer. Collection members come back to write_geometry,
 * so the recursion is as deep as the nesting.
 */
#include "wkb/wkt_writer.hpp"

#include <charconv>
#include <cmath>

namespace veltrane::wkb {

namespace {

void write_number(std::string& out, double v) {
  // NaN and the infinities are spelled here, so the text does not depend on the library's wording
  // or on the sign of a NaN.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Tiny values need more room than large ones: 5e-324 takes 326 characters in fixed notation,
  // which still fits.
  char buf[400];  // fixed notation of the largest double needs 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, end);
}

void write_coord(std::string& out, const Coord& c) {
  write_number(out, c.x);
  out += ' ';
  write_number(out, c.y);
}

// "(x y,x y)", or "EMPTY" for a ring or line with no coordinates.
void write_coords(std::string& out, const std::vector<Coord>& coords) {
  if (coords.empty()) {
    out += "EMPTY";
    return;
  }
  out += '(';
  for (size_t i = 0; i < coords.size(); ++i) {
    if (i) out += ',';
    write_coord(out, coords[i]);
  }
  out += ')';
}

void write_rings(std::string& out, const Polygon& p) {
  out += '(';
  write_coords(out, p.exterior.coords);
  for (const auto& ring : p.interiors) {
    out += ',';
    write_coords(out, ring.coords);
  }
  out += ')';
}

// Both parts must be empty. A polygon with an empty exterior but one interior is still written as
// rings, "(EMPTY,(...))".
bool is_empty(const Polygon& p) { return p.exterior.coords.empty() && p.interiors.empty(); }

// `each` writes one element without a separator; the commas and the outer parentheses are added
// here.
template <class T, class F>
void write_list(std::string& out, const char* tag, const std::vector<T>& items, F&& each) {
  out += tag;
  if (items.empty()) {
    out += " EMPTY";
    return;
  }
  out += '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ')';
}

void write_geometry(std::string& out, const Geometry& g);

struct Writer {
  std::string& out;

  void operator()(const Point& p) {
    out += "POINT(";
    write_coord(out, p.coord);
    out += ')';
  }
  void operator()(const LineString& l) {
    out += "LINESTRING";
    // Tested before write_coords, whose own "EMPTY" has no leading space and would run into the
    // tag.
    if (l.coords.empty()) {
      out += " EMPTY";
      return;
    }
    write_coords(out, l.coords);
  }
  void operator()(const Polygon& p) {
    out += "POLYGON";
    if (is_empty(p)) {
      out += " EMPTY";
      return;
    }
    write_rings(out, p);
  }
  void operator()(const MultiPoint& m) {
    // Points get their own parentheses: "MULTIPOINT((1 2),(3 4))".
    write_list(out, "MULTIPOINT", m.points, [&](const Point& p) {
      out += '(';
      write_coord(out, p.coord);
      out += ')';
    });
  }
  void operator()(const MultiLineString& m) {
    write_list(out, "MULTILINESTRING", m.lines, [&](const LineString& l) { write_coords(out, l.coords); });
  }
  void operator()(const MultiPolygon& m) {
    write_list(out, "MULTIPOLYGON", m.polygons, [&](const Polygon& p) {
      // No space before EMPTY here, since a parenthesis or comma already precedes it:
      // "MULTIPOLYGON(EMPTY,((0 0,...)))".
      if (is_empty(p)) {
        out += "EMPTY";
      } else {
        write_rings(out, p);
      }
    });
  }
  void operator()(const GeometryCollection& c) {
    write_list(out, "GEOMETRYCOLLECTION", c.geometries, [&](const Geometry& g) { write_geometry(out, g); });
  }
};

void write_geometry(std::string& out, const Geometry& g) { std::visit(Writer{out}, g.value); }

}  // namespace

std::string to_wkt(const Geometry& geometry) {
  std::string out;
  write_geometry(out, geometry);
  return out;
}

}  // namespace veltrane::wkb

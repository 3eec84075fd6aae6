// Well-known text of a geometry, as result rows show it: "POINT(1 2)",
// "POLYGON((0 0,1 0,1 1,0 0))", "GEOMETRYCOLLECTION(POINT(1 2))", and
// "<KIND> EMPTY" for a kind with no coordinates. Numbers are written in the
// shortest form that reads back to the same double, without exponent.
#pragma once

#include <string>

#include "wkb/geometry.hpp"

namespace veltrane::wkb {

std::string to_wkt(const Geometry& geometry);

}  // namespace veltrane::wkb

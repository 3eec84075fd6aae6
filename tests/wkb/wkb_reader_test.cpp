// WKB reading and WKT output over small hand-built buffers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "wkb/wkb_reader.hpp"
#include "wkb/wkt_writer.hpp"

using namespace veltrane::wkb;

namespace {

// Builds WKB little-endian by default; `order` overrides the byte-order byte.
struct Wkb {
  // Helpers that write only add at the end, so the order of calls is the order of bytes. Nothing
  // checks that a count matches what follows it, which lets a case claim UINT32_MAX elements and
  // supply one.
  std::vector<uint8_t> bytes;

  // Returns the builder itself so calls chain, even on a temporary; the result has to be copied
  // into a value before the statement ends, as the cases do.
  Wkb& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Shifting puts the lowest byte first whatever the host's byte order: 1001 (0x3E9) becomes E9 03
  // 00 00.
  Wkb& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Works on the bit pattern, so NaN, infinities and fractions reach the buffer unchanged.
  Wkb& f64(double d) {
    const auto v = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Five bytes. `order` changes the first byte alone: the type code and all later numbers stay
  // little-endian even with 0, which is enough for cases that expect refusal at that byte.
  Wkb& head(uint32_t type, uint8_t order = 1) { return u8(order).u32(type); }
  Wkb& xy(double x, double y) { return f64(x).f64(y); }
  // A count, then the pairs: the body of a line string and also of one polygon ring. An empty list
  // still writes four zero bytes.
  Wkb& coords(std::initializer_list<std::pair<double, double>> cs) {
    u32(static_cast<uint32_t>(cs.size()));
    for (auto [x, y] : cs) xy(x, y);
    return *this;
  }
  Wkb& point(double x, double y) { return head(1).xy(x, y); }
  Wkb& line(std::initializer_list<std::pair<double, double>> cs) { return head(2).coords(cs); }
  Wkb& append(const Wkb& other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
  }
  // Leaves the original whole. `n` must not exceed its size; point.cut(13) keeps the 5-byte head
  // and x (8 bytes) and drops y.
  Wkb cut(size_t n) const {
    Wkb w;
    w.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return w;
  }
};

// The ring is left open on purpose. It takes 5 + 4 + 4 + 64 = 77 bytes; the closing point expected
// in the text is added after reading, so it doesn't move the reader.
Wkb square_polygon() { return Wkb().head(3).u32(1).coords({{0, 0}, {1, 0}, {1, 1}, {0, 1}}); }

// Success and failure share one text field, so the table needs a single expected column for both.
struct Outcome {
  std::string text;  // WKT, or the error's debug form
  size_t position;
};

// The position is taken on failure too, which shows how far the reader got before it gave up.
Outcome read(const Wkb& w) {
  ByteReader reader(w.bytes);
  auto r = wkb_to_geom(reader);
  if (auto* e = std::get_if<WKBReadError>(&r)) return {e->debug(), reader.position()};
  return {to_wkt(std::get<Geometry>(r)), reader.position()};
}

// Compared as a whole, so a change of spelling or spacing in debug() fails each cut-off case.
const std::string kEof = R"(IOError(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }))";

struct Case {
  const char* name;
  Wkb input;
  std::string expected;
  std::optional<size_t> position;  // where the reader must stand afterwards
};

}  // namespace

TEST(WkbReader, ReadsEachKindAndRefusesBadInput) {
  const Wkb point = Wkb().point(1, 2);
  const Wkb empty_collection = Wkb().head(7).u32(0);
  const Case cases[] = {
      {"point", point, "POINT(1 2)", 21},
      {"trailing bytes are not read", Wkb(point).u8(0xff).u8(0xff), "POINT(1 2)", 21},
      {"fractions and negatives", Wkb().point(-0.5, 1e-7), "POINT(-0.5 0.0000001)", 21},
      {"line string", Wkb().line({{1, 2}, {3, 4}}), "LINESTRING(1 2,3 4)", 41},
      {"empty line string", Wkb().line({}), "LINESTRING EMPTY", 9},
      {"open square ring is closed", square_polygon(), "POLYGON((0 0,1 0,1 1,0 1,0 0))", 77},
      {"closed ring stays as it is", Wkb().head(3).u32(1).coords({{0, 0}, {2, 0}, {0, 2}, {0, 0}}),
       "POLYGON((0 0,2 0,0 2,0 0))", std::nullopt},
      {"polygon with a hole, both closed",
       Wkb().head(3).u32(2).coords({{0, 0}, {4, 0}, {4, 4}, {0, 4}}).coords({{1, 1}, {2, 1}, {2, 2}}),
       "POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 1))", std::nullopt},
      {"empty polygon", Wkb().head(3).u32(0), "POLYGON EMPTY", 9},
      {"multi point", Wkb().head(4).u32(2).point(1, 2).point(3, 4), "MULTIPOINT((1 2),(3 4))", std::nullopt},
      {"multi line string", Wkb().head(5).u32(2).line({{0, 0}, {1, 1}}).line({}),
       "MULTILINESTRING((0 0,1 1),EMPTY)", std::nullopt},
      {"multi polygon", Wkb().head(6).u32(2).append(square_polygon()).append(Wkb().head(3).u32(0)),
       "MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),EMPTY)", std::nullopt},
      {"empty multi point", Wkb().head(4).u32(0), "MULTIPOINT EMPTY", 9},
      {"collection of a point and an empty collection", Wkb().head(7).u32(2).append(point).append(empty_collection),
       "GEOMETRYCOLLECTION(POINT(1 2),GEOMETRYCOLLECTION EMPTY)", 9 + 21 + 9},
      {"nested collections of every kind",
       Wkb().head(7).u32(2).append(Wkb().head(7).u32(1).line({{5, 6}})).append(Wkb().head(4).u32(1).point(7, 8)),
       "GEOMETRYCOLLECTION(GEOMETRYCOLLECTION(LINESTRING(5 6)),MULTIPOINT((7 8)))", std::nullopt},
      {"big-endian refused after one byte", Wkb().head(1, 0).xy(1, 2), "UnsupportedBigEndian", 1},
      {"big-endian element refused", Wkb().head(7).u32(1).append(Wkb().head(1, 0).xy(1, 2)), "UnsupportedBigEndian",
       10},
      {"other byte order refused", Wkb().head(1, 2).xy(1, 2), "InvalidByteOrder(2)", 1},
      {"multi point holding a line string", Wkb().head(4).u32(2).point(1, 2).line({{0, 0}}), "WrongType",
       std::nullopt},
      {"multi polygon holding a point", Wkb().head(6).u32(1).point(1, 2), "WrongType", std::nullopt},
      {"three-dimensional point refused", Wkb().head(1001).xy(1, 2), "UnsupportedType(1001)", 5},
      {"extended-form flag bits refused", Wkb().head(0x20000001).xy(1, 2), "UnsupportedType(536870913)", 5},
      {"type code zero refused", Wkb().head(0), "UnsupportedType(0)", 5},
      {"empty buffer", Wkb(), kEof, 0},
      {"cut inside the type code", point.cut(3), kEof, 3},
      {"point cut after x", point.cut(13), kEof, 13},
      {"line string cut inside a coordinate", Wkb().line({{1, 2}, {3, 4}}).cut(30), kEof, 30},
      {"largest count with one coordinate", Wkb().head(2).u32(UINT32_MAX).xy(1, 2), kEof, 25},
      {"largest ring count", Wkb().head(3).u32(UINT32_MAX).coords({}), kEof, std::nullopt},
      {"largest element count", Wkb().head(7).u32(UINT32_MAX).append(point), kEof, std::nullopt},
      {"collection cut inside its second element", Wkb().head(7).u32(2).append(point).append(point).cut(40), kEof,
       40},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; the EXPECT checks then let the remaining cases run.
    SCOPED_TRACE(c.name);
    const auto got = read(c.input);
    EXPECT_EQ(got.text, c.expected);
    if (c.position) {
      EXPECT_EQ(got.position, *c.position);
    }
  }
}

TEST(WkbReader, CoordinatesAreTakenAsRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(read(Wkb().point(nan, -inf)).text, "POINT(NaN -inf)");
  EXPECT_EQ(read(Wkb().point(0.1, 1e21)).text, "POINT(0.1 1000000000000000000000)");
  // A ring ending in NaN is never equal to its start, so it gets closed.
  EXPECT_EQ(read(Wkb().head(3).u32(1).coords({{0, 0}, {1, nan}})).text, "POLYGON((0 0,1 NaN,0 0))");

  // Compares the doubles themselves, since matching text alone wouldn't prove that the bits
  // survived. Exact equality is right here because no arithmetic is done on them.
  const Wkb input = Wkb().point(0.1, -3.25);
  ByteReader reader(input.bytes);
  auto r = wkb_to_geom(reader);
  const auto& p = std::get<Point>(std::get<Geometry>(r).value);
  EXPECT_EQ(p.coord.x, 0.1);
  EXPECT_EQ(p.coord.y, -3.25);
}

TEST(WkbReader, DeepNestingEndsWithAnError) {
  // Each level: a collection of one element; the innermost holds a point.
  Wkb w;
  // At 9 bytes a level the input is well-formed down to its point, so depth is the sole reason to
  // refuse it. Unlimited recursion over this many levels could exhaust the stack.
  const size_t levels = 100000;
  for (size_t i = 0; i < levels; ++i) w.head(7).u32(1);
  w.point(1, 2);
  EXPECT_EQ(read(w).text, "NestingTooDeep");

  Wkb shallow;
  // The limit is inclusive: exactly kMaxNestingDepth collections, with a point inside the
  // innermost, must still be read.
  for (size_t i = 0; i < kMaxNestingDepth; ++i) shallow.head(7).u32(1);
  shallow.point(1, 2);
  std::string expected;
  for (size_t i = 0; i < kMaxNestingDepth; ++i) expected += "GEOMETRYCOLLECTION(";
  expected += "POINT(1 2)" + std::string(kMaxNestingDepth, ')');
  EXPECT_EQ(read(shallow).text, expected);
}

TEST(WkbReader, PartReadersStopAtTheirBody) {
  // Bare bodies without byte order or type code: 16 bytes for the point, then 4 + 16 for the
  // counted list, 36 in all.
  const Wkb input = Wkb().xy(3, 4).coords({{5, 6}});
  ByteReader reader(input.bytes);
  auto p = read_point(reader);
  EXPECT_EQ(std::get<Point>(p).coord.x, 3);
  EXPECT_EQ(reader.position(), 16u);
  auto l = read_many_points(reader);
  ASSERT_EQ(std::get<LineString>(l).coords.size(), 1u);
  EXPECT_EQ(reader.position(), 36u);
  // Nothing is left at 36, so a further read must return an error rather than a point.
  auto end = read_point(reader);
  EXPECT_EQ(std::get<WKBReadError>(end).kind(), WKBReadError::Kind::IOError);
}

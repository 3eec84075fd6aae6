/*
 * Checks the text the JSON writer produces: key order, string escapes and number spelling. Records
 * and unions are written in declaration order or with sorted keys, and one union is read back to
 * show that both directions agree. The ASCII-only string form is compared with nlohmann's own
 * output instead of fixed text. A last test covers turning a single JSON value into plain text.
 */
#include <gtest/gtest.h>

#include "core/json/float_format.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "json_test_types.hpp"

using namespace veltrane;

namespace wt {
struct Connect {
  std::string conn_id;
  std::optional<std::string> client_id;
  bool in_memory = false;
  std::optional<std::string> db_path;
};
VELTRANE_JSON_RECORD(Connect, conn_id, client_id, in_memory, db_path)
struct Disconnect {
  std::string conn_id;
};
VELTRANE_JSON_RECORD(Disconnect, conn_id)
struct RequestData {
  std::variant<Connect, Disconnect> value;
};
// The second variant's JSON name, `DisconnectClient`, differs from its C++ type, so the tag cannot
// be derived from the type name.
constexpr auto json_union(RequestData*) {
  using namespace veltrane::json;
  return internal_union<RequestData>("RequestData", "type", &RequestData::value, struct_variant("Connect"),
                                     struct_variant("DisconnectClient"));
}
struct Envelope {
  std::string id;
  RequestData data;
};
VELTRANE_JSON_RECORD(Envelope, id, data)
}  // namespace wt

TEST(JsonWriter, SortedAndDeclarationOrder) {
  wt::Envelope e{"i", {wt::Connect{"c1", std::nullopt, true, std::nullopt}}};
  // The tag is sorted among the payload's own keys here, while in declaration order it comes
  // first. Empty optionals are written as null, not left out.
  EXPECT_EQ(json::to_string_sorted(e),
            R"({"data":{"client_id":null,"conn_id":"c1","db_path":null,"in_memory":true,"type":"Connect"},"id":"i"})");
  EXPECT_EQ(json::to_string(e),
            R"({"id":"i","data":{"type":"Connect","conn_id":"c1","client_id":null,"in_memory":true,"db_path":null}})");

  // JSON values inside are sorted at every depth in the sorted form.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":null,"B":0})");
  // Keys sort by byte value, so `B` (0x42) comes before `a` (0x61).
  EXPECT_EQ(json::dump_sorted(v), R"({"B":0,"a":null,"b":{"a":[{"x":3,"y":2}],"z":1}})");
  EXPECT_EQ(json::dump_compact(v), R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":null,"B":0})");

  // Round trip through the reader.
  jt::Request r{jt::Query{"select 1", true}};
  const std::string text = json::to_string(r);
  EXPECT_EQ(text, R"({"QueryReturn":{"query":"select 1","multiquery":true}})");
  EXPECT_EQ(json::to_string(jt::Request{jt::Terminate{}}), R"("Terminate")");
  auto back = json::from_str<jt::Request>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<0>(back->value).query, "select 1");
}

TEST(JsonWriter, StringsAndNumbers) {
  // The control character row gives its length because it contains a NUL, which would otherwise
  // end the string. DEL (0x7f) stays as it is, and an invalid byte becomes U+FFFD, the bytes EF BF
  // BD.
  const std::pair<std::string, std::string> strings[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\t\b\f", R"("line\nfeed\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"é 漢 🙂 /", "\"é 漢 🙂 /\""},
      {"\x7f", "\"\x7f\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : strings) EXPECT_EQ(json::dump_compact(nlohmann::json(in)), out);

  // A whole number keeps `.0`, so it still reads back as floating point. 1e15 is written out in
  // full, while 1e16 takes an exponent.
  const std::pair<double, std::string> floats[] = {
      {1.5, "1.5"}, {5555.0, "5555.0"}, {0.1, "0.1"}, {-2.0, "-2.0"}, {1e-7, "1e-7"}, {1.5e300, "1.5e300"},
      {0.001, "0.001"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {0.0, "0.0"}};
  for (const auto& [in, out] : floats) EXPECT_EQ(json::format_float(in), out) << in;
  // 18446744073709551615 is the largest 64-bit unsigned integer; passing through a double would
  // change its last digits.
  EXPECT_EQ(json::dump_compact(nlohmann::json::parse("[1,-1,18446744073709551615,2.5,true,null]")),
            "[1,-1,18446744073709551615,2.5,true,null]");
}

// The page's spelling of a string is nlohmann's dump with non-ASCII escaped,
// whatever bytes the string holds.
TEST(JsonWriter, AsciiStringsAreThePagesText) {
  std::string every_byte;
  // The counter is an int because an 8-bit char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // Plain runs are skipped eight bytes at a time: a byte to escape at every
  // place in a word.
  std::string runs;
  const char* escaped[] = {"\"", "\\", "\x7f", "\x01", "é"};
  // Plain runs of 0 to 17 bytes, each followed by one of the five characters in turn, so runs
  // shorter and longer than two whole words are covered.
  for (size_t n = 0; n < 18; ++n) runs += std::string(n, 'a') + escaped[n % 5];
  const std::string cases[] = {
      "",
      "plain ascii / text",
      "a\"b\\c\nd\re\tf\bg\fh",
      std::string("\x01\x1f\0\x7f", 4),
      "é ß ÿ \u0100 \u07ff \u0800 漢 \uffef \uffff",
      "🙂 \U00010000 \U0010ffff",
      "bad\xff \xc3 cut \xe2\x82 \xed\xa0\x80 surrogate bytes",
      every_byte,
      runs,
  };
  for (const auto& s : cases) {
    std::string spelled;
    json::append_json_string_ascii(spelled, s);
    // nlohmann's dump throws on invalid UTF-8, so the expected text is made from the repaired
    // string, while the function under test gets the raw bytes.
    const std::string lossy = is_valid_utf8(s) ? s : lossy_utf8(s);
    EXPECT_EQ(spelled, nlohmann::json(lossy).dump(-1, ' ', true)) << s;
  }
}

TEST(Paths, JsonValueToString) {
  EXPECT_EQ(json_value_to_string(nullptr), std::nullopt);
  // A string comes back without quotes or escapes; other values come back as compact JSON, and
  // null as no value.
  EXPECT_EQ(json_value_to_string("say \"hi\""), "say \"hi\"");
  EXPECT_EQ(json_value_to_string(1.5), "1.5");
  EXPECT_EQ(json_value_to_string(true), "true");
  EXPECT_EQ(json_value_to_string(nlohmann::json::parse(R"({"b":1,"a":[1, 2]})")), R"({"a":[1,2],"b":1})");
}

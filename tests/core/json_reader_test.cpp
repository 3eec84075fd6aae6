/*
 * Pins down what the JSON reader accepts and the exact wording of its errors. Two helpers reduce a
 * read to one string, so most tests are tables of input and expected text. One helper reads
 * straight from text, where an error can name a line and column; the other first builds a JSON
 * value, whose errors carry no position. The target types come from json_test_types.hpp, and the
 * tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "json_test_types.hpp"

using namespace veltrane;

namespace {

// Success becomes "<ok>", so accepted and refused inputs fit in the same table and a failed
// comparison prints the error itself.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_str<T>(text);
  if (r) return "<ok>";
  return r.error().display();
}

// The text goes through nlohmann's parser first, which throws on malformed JSON. Rows for this
// helper must therefore be valid JSON; only the step from value to T is under test.
template <class T>
std::string value_error(std::string_view text) {
  auto r = json::from_value<T>(nlohmann::json::parse(text));
  if (r) return "<ok>";
  return r.error().display();
}

// UuidForms also compares printed ids with this, so it has to stay in lower case with hyphens.
const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

}  // namespace

// Columns count from 1 and show how far the reader had got. `{"shell_port":1}` has 16 bytes, and
// the missing `ip` is reported at its closing brace, column 16. A duplicate key is reported at the
// end of the second key, before its value is read.
TEST(JsonReader, RecordRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A wrong scalar is reported at its last byte, but a wrong array just before its bracket: with
  // `"ip":null` the column is 25, with `"ip":[1]` it is 21. Numbers are not converted: 5555.0 and
  // 5.555e3 are refused for a u32 although both are whole. 4294967295 is the largest u32, so one
  // more is an invalid value rather than an invalid type.
  const Case cases[] = {
      {R"({"shell_port":1,"ip":"a"})", "<ok>"},
      {R"( {"ip":"a","shell_port":1,"key":null} )", "<ok>"},
      {R"({"shell_port":1,"x":{"deep":[1,{"a":null}]},"ip":"a"})", "<ok>"},
      // Skipped strings are still read to their real end and checked.
      {R"({"x\"y":"abcdefg\"},\\\u00e9","shell_port":1,"ip":"a"})", "<ok>"},
      {R"({"shell_port":1,"ip":"a","x":"abcdefghijk)", "EOF while parsing a string at line 1 column 41"},
      {"{\"shell_port\":1,\"ip\":\"a\",\"x\":\"abcdefghij\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 41"},
      {R"({"shell_port":1})", "missing field `ip` at line 1 column 16"},
      {R"({})", "missing field `shell_port` at line 1 column 2"},
      {R"({"ip":"a","ip":"b"})", "duplicate field `ip` at line 1 column 14"},
      {R"({"key":null,"key":"k","shell_port":1,"ip":"a"})", "duplicate field `key` at line 1 column 17"},
      {R"({"shell_port":"1","ip":"a"})", "invalid type: string \"1\", expected u32 at line 1 column 17"},
      {R"({"shell_port":1,"ip":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"shell_port":1,"ip":[1]})", "invalid type: sequence, expected a string at line 1 column 21"},
      {R"({"shell_port":4294967295,"ip":"a"})", "<ok>"},
      {R"({"shell_port":4294967296,"ip":"a"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"shell_port":-1,"ip":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"shell_port":5555.0,"ip":"a"})",
       "invalid type: floating point `5555.0`, expected u32 at line 1 column 20"},
      {R"({"shell_port":5.555e3,"ip":"a"})",
       "invalid type: floating point `5555.0`, expected u32 at line 1 column 21"},
      {R"([1,"a",null])", "<ok>"},
      {R"([1,"a"])", "invalid length 2, expected struct KernelConfig with 3 elements at line 1 column 7"},
      {R"([1,"a",null,4])", "trailing characters at line 1 column 13"},
      {R"(5)", "invalid type: integer `5`, expected struct KernelConfig at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct KernelConfig at line 1 column 3"},
      {R"({"shell_port":1,"ip":"a"}   )", "<ok>"},
      {R"({"shell_port":1,"ip":"a"} x)", "trailing characters at line 1 column 27"},
      {"{\n\"shell_port\": true}", "invalid type: boolean `true`, expected u32 at line 2 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"shell_port":1,)", "EOF while parsing a value at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::KernelConfig>(c.text), c.expected) << c.text;

  auto ok = json::from_str<jt::KernelConfig>(R"({"ip":"a\n\u00e9","shell_port":7})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ip, "a\né");
  EXPECT_FALSE(ok->key.has_value());
}

TEST(JsonReader, NestingLimit) {
  // Builds a record whose `data` holds `depth` arrays inside each other. The enclosing object
  // counts as a level too, so 126 arrays make 127 levels.
  auto nested = [](int depth) {
    return "{\"data\":" + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') +
           "}";
  };
  EXPECT_EQ(read_error<jt::Any>(nested(126)), "<ok>");
  // The error comes at the bracket that goes too deep: `{"data":` takes 8 bytes, and the 127th
  // bracket is byte 8 + 127 = 135.
  EXPECT_EQ(read_error<jt::Any>(nested(127)), "recursion limit exceeded at line 1 column 135");
  // A value from the page has the same limit, however deep it is.
  EXPECT_EQ(value_error<jt::Any>(nested(126)), "<ok>");
  // 127 is the first depth refused. 30000 checks that far deeper input also ends in an ordinary
  // error.
  for (int depth : {127, 30000}) EXPECT_EQ(value_error<jt::Any>(nested(depth)), "recursion limit exceeded") << depth;
  EXPECT_EQ(value_error<nlohmann::json>(std::string(30000, '[') + std::string(30000, ']')), "recursion limit exceeded");
  // Skipped members do not count.
  EXPECT_EQ(read_error<jt::KernelConfig>("{\"x\":" + std::string(500, '[') + std::string(500, ']') +
                                         ",\"shell_port\":1,\"ip\":\"a\"}"),
            "<ok>");
}

TEST(JsonReader, TaggedUnionsAndResults) {
  // The quotes are part of the string, so it can be spliced into JSON text as a complete value of
  // 38 bytes.
  const std::string id = std::string("\"") + kId + "\"";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string names =
      "expected one of `WorkerStarted`, `QueryReturn`, `QueryToFile`";
  // The tag may come after the other members, so those may have to be held back until the variant
  // is known. That is why the last two rows expect no position: the fault lies in members already
  // taken from the text. Errors about the tag itself still have a column.
  const Case cases[] = {
      {R"({"type":"WorkerStarted","version":"1"})", "<ok>"},
      {R"({"data":{"rows":[[1,"a",null]],"columns":["c"]},"type":"QueryReturn"})", "<ok>"},
      {R"({"type":"QueryToFile","data":null})", "<ok>"},
      {R"({"type":"QueryToFile"})", "<ok>"},
      {R"(["QueryReturn",{"rows":[],"columns":[]}])", "<ok>"},
      {R"({"type":"queryReturn"})", "unknown variant `queryReturn`, " + names + " at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"WorkerStarted","type":"WorkerStarted"})", "duplicate field `type` at line 1 column 30"},
      {R"("WorkerStarted")", "invalid type: string \"WorkerStarted\", expected internally tagged enum ResponseData "
                             "at line 1 column 15"},
      {R"({"type":"QueryReturn"})", "missing field `data`"},
      {R"({"type":"QueryToFile","data":{"rows":[]}})", "missing field `columns`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::ResponseData>(c.text), c.expected) << c.text;

  auto r = json::from_str<jt::ResponseData>(R"({"type":"QueryToFile"})");
  ASSERT_TRUE(r);
  // Index 2 is QueryToFile, the third alternative. The assertion has to come before std::get<2>,
  // which throws when another alternative is held.
  ASSERT_EQ(r->value.index(), 2u);
  EXPECT_FALSE(std::get<2>(r->value).data.has_value());

  // The envelope: {"Ok": ...} or {"Err": ...}, id in any of its forms.
  const Case envelopes[] = {
      {R"({"id":)" + id + R"(,"data":{"Ok":{"type":"WorkerStarted"}}})", "<ok>"},
      {R"({"data":{"Err":{"message":"m","is_unexpected":false}},"id":)" + id + "}", "<ok>"},
      {R"({"id":)" + id + R"(,"data":{"ok":{"type":"WorkerStarted"}}})",
       "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 57"},
      {R"({"id":)" + id + R"(,"data":{"Err":{"message":"m"}}})", "missing field `is_unexpected` at line 1 column 74"},
      {R"({"id":"nope","data":{"Ok":{"type":"WorkerStarted"}}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated format, "
       "found 4 at line 1 column 12"},
      {"[" + id + R"(,{"Ok":{"type":"WorkerStarted"}}])", "<ok>"},
  };
  for (const auto& c : envelopes) EXPECT_EQ(read_error<jt::Response>(c.text), c.expected) << c.text;

  // An error in buffered members is placed where the enclosing record stopped.
  const std::string inner = R"({"id":)" + id + R"(,"data":{"Ok":{"type":"QueryReturn"}}})";
  // The text ends in three braces: the payload's, the one around `Ok`, and the envelope's. One
  // less than the size is therefore the column of the brace that closes the object around `Ok`.
  EXPECT_EQ(read_error<jt::Response>(inner),
            "missing field `data` at line 1 column " + std::to_string(inner.size() - 1));
}

TEST(JsonReader, UuidForms) {
  const std::string forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  // Upper case, missing hyphens, braces and the URN prefix are differences of spelling only: each
  // form must print as the same lower-case, hyphenated id.
  for (const auto& f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), kId);
  }
  // In order: empty, one digit short, a wrong character where a hyphen belongs, and the right
  // length with a digit that is not hexadecimal.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "g7e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  const std::string s = a.to_string();
  EXPECT_EQ(s.size(), 36u);
  // In the 8-4-4-4-12 layout index 14 is the version digit. Index 19 holds the variant bits 10xx,
  // which leaves only 8, 9, a or b.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
}

TEST(JsonReader, FromValueOfNewtypeUnionsAndNames) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // In the array form the tag comes first and the rest is the payload. Lengths are counted without
  // the tag: `["postgresql","n"]` is reported as length 1 against the 3 fields of Server. 70000
  // does not fit a u16, whose largest value is 65535, and the unknown `password` member is
  // ignored.
  const Case cases[] = {
      {R"({"type":"mysql","name":"n","port":3306,"password":"dropped"})", "<ok>"},
      {R"({"name":"n","port":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"PostgreSQL"})", "unknown variant `PostgreSQL`, expected one of `postgresql`, `mysql`, `sqlite`"},
      {R"({"type":"postgresql","name":"n","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"postgresql","name":"n","port":"5432"})", "invalid type: string \"5432\", expected u16"},
      {R"({"type":"postgresql","name":null,"port":1})", "invalid type: null, expected a string"},
      {R"({"type":"sqlite","name":"n","port":1})", "missing field `path`"},
      {R"(["postgresql","n",5432,null])", "<ok>"},
      {R"(["postgresql","n"])", "invalid length 1, expected struct Server with 3 elements"},
      {R"(["postgresql","n",1,null,5])", "invalid length 4, expected 3 elements in sequence"},
      {R"("postgresql")", "invalid type: string \"postgresql\", expected internally tagged enum Details"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<jt::Details>(c.json), c.expected) << c.json;

  auto d = json::from_value<jt::Details>(nlohmann::json::parse(R"({"type":"mysql","name":"n","port":3306})"));
  ASSERT_TRUE(d);
  // Both database variants hold a Server, so the payload type cannot show which tag was read. Only
  // the index can: 1 is `mysql`.
  EXPECT_EQ(d->value.index(), 1u);

  // An enum name may be a bare string or the key of a map with a null value. Names are matched
  // with their case, so `SQLite` is unknown.
  const Case kinds[] = {
      {R"("sqlite")", "<ok>"},
      {R"({"duckdb":null})", "<ok>"},
      {R"("SQLite")", "unknown variant `SQLite`, expected one of `postgresql`, `duckdb`, `sqlite`"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : kinds) EXPECT_EQ(value_error<jt::Kind>(c.json), c.expected) << c.json;
  // The argument becomes a JSON string value directly and is not parsed as text, so it has no
  // inner quotes.
  EXPECT_EQ(*json::from_value<jt::Kind>("sqlite"), jt::Kind::Sqlite);
  // Text form of an externally tagged union.
  EXPECT_EQ(read_error<jt::Request>(R"("Terminate")"), "<ok>");
  EXPECT_EQ(read_error<jt::Request>(R"({"QueryReturn":{"query":"q","multiquery":true}})"), "<ok>");
  // A bare name is the form of a variant without data, so it is refused for a variant that has
  // fields.
  EXPECT_EQ(read_error<jt::Request>(R"("QueryReturn")"), "invalid type: unit variant, expected struct variant");
  // Here the payload is read in place rather than held back, so the error has a position: column
  // 28 is the payload's own closing brace.
  EXPECT_EQ(read_error<jt::Request>(R"({"QueryReturn":{"query":"q"}})"), "missing field `multiquery` at line 1 column 28");
  EXPECT_EQ(read_error<jt::Request>(R"(null)"), "expected value at line 1 column 1");
}

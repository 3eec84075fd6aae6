// The engine binding's judgement of the engine's records, against a scripted
// engine (the real engine cannot be made to give most of these).
#include <gtest/gtest.h>

#include <cstring>

#include "chdb_lib/raw.hpp"

namespace chdb_lib {
namespace {

// Plays the engine for RawChdbClient: a test sets the records to hand out, runs the client, then
// checks what the engine was given and how often it was called. Connect and query return the
// scripted records, while arguments, document and last query are copied into strings, so they can
// be checked after the call. The query record stays a member of the engine, so freeing merely
// counts and checks the pointer. By default the connection handle is the engine's own address,
// which is not null, so connecting succeeds. In these tests the engine is declared before its
// client and so outlives it.
class ScriptedEngine : public EngineApi {
 public:
  std::optional<ConnectRecord> connect_record = ConnectRecord{this, nullptr};
  bool query_null = false;
  QueryRecord query_record;
  std::optional<std::string> refusal;

  std::vector<std::string> args;
  std::string document;
  std::string last_query;
  int freed = 0;
  int disconnected = 0;

  std::optional<ConnectRecord> chdb_connect(int argc, char** argv, const char* named_collections) override {
    args.assign(argv, argv + argc);
    document = named_collections;
    return connect_record;
  }
  QueryRecord* chdb_query(void*, const char* query, const char*, bool) override {
    last_query = query;
    return query_null ? nullptr : &query_record;
  }
  void chdb_free_result(void*, QueryRecord* r) override {
    EXPECT_EQ(r, &query_record);
    ++freed;
  }
  std::optional<std::string> chdb_set_named_collections(void*, const char* doc) override {
    document = doc;
    return refusal;
  }
  void chdb_disconnect(void*) override { ++disconnected; }
};

TEST(RawChdbClient, ConnectArgumentsAndJudgement) {
  // Its value is not used; its address serves as a handle that is not null.
  int handle = 0;
  // A connection needs a record with a handle and no error text. Bytes that are not UTF-8 are
  // replaced in error texts: 0xFF becomes EF BF BD, the replacement character.
  const struct {
    std::optional<ConnectRecord> record;
    const char* error;  // null: connected
  } cases[] = {
      {std::nullopt, "Could not connect to chdb"},
      {ConnectRecord{&handle, "bad path"}, "bad path"},  // an error wins over a handle
      {ConnectRecord{nullptr, "bad \xff path"}, "bad \xEF\xBF\xBD path"},
      {ConnectRecord{nullptr, nullptr}, "Could not connect to chdb, nullptr returned"},
      {ConnectRecord{&handle, nullptr}, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    engine.connect_record = c.record;
    auto client = RawChdbClient::connect(engine, "/data/my db", "<doc/>");
    // The path is a single argument, so its space needs no quoting.
    EXPECT_EQ(engine.args, (std::vector<std::string>{"clickhouse", "--multiquery", "--max_block_size=8192",
                                                     "--output_format_parallel_formatting=0", "--path=/data/my db"}));
    EXPECT_EQ(engine.document, "<doc/>");
    if (c.error) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().display(), c.error);
    } else {
      EXPECT_TRUE(client);
    }
  }
  ScriptedEngine engine;
  // In memory the arguments are the same except that --path is left out.
  ASSERT_TRUE(RawChdbClient::connect_in_memory(engine, "<doc/>"));
  EXPECT_EQ(engine.args, (std::vector<std::string>{"clickhouse", "--multiquery", "--max_block_size=8192",
                                                   "--output_format_parallel_formatting=0"}));
}

TEST(RawChdbClient, QueryJudgement) {
  // The array holds a NUL in the middle, so the record's length of 3 must decide how much is
  // copied; reading up to the NUL would give just the a. It is static, so the pointers in the
  // table stay valid.
  static const char kData[] = "a\0b";
  // The error text is judged first: with one set, the data is dropped even though it is there.
  // Without one, null data is still a failure, while data of length 0 is an empty result.
  const struct {
    bool null_record;
    QueryRecord record;
    std::optional<Bytes> output;
    const char* error;
    int freed;
  } cases[] = {
      {true, {}, std::nullopt, nullptr, 0},                               // no result
      {false, {kData, 0, nullptr}, Bytes{}, nullptr, 1},                  // empty, not none
      {false, {kData, 3, nullptr}, Bytes{'a', 0, 'b'}, nullptr, 1},       // bytes unchanged
      // A failure also frees the record of the query that takes its stale output.
      {false, {kData, 3, "Code: 62. \xc3("}, std::nullopt, "Code: 62. \xEF\xBF\xBD(", 2},
      {false, {nullptr, 0, nullptr}, std::nullopt, "Unknown error occurred", 2},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    engine.query_null = c.null_record;
    engine.query_record = c.record;
    auto client = RawChdbClient::connect(engine, "/d", "");
    ASSERT_TRUE(client);
    auto out = client->query("SELECT 1", "TSV", true);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), c.error);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, c.output);
    }
    // The client is still alive here, so these frees happened during query itself and not when the
    // client was destroyed.
    EXPECT_EQ(engine.freed, c.freed);
  }
}

TEST(RawChdbClient, TextsHoldingNulAreRefusedBeforeTheEngine) {
  ScriptedEngine engine;
  auto client = RawChdbClient::connect(engine, "/d", "");
  ASSERT_TRUE(client);
  using namespace std::string_view_literals;
  // The sv suffix keeps the length past the NUL, so the client sees the whole text. S to T take
  // positions 0 to 5, which puts the NUL at 6.
  auto q = client->query("SELECT\0 1"sv, "TSV", true);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "nul byte found in provided data at position: 6");
  EXPECT_FALSE(client->query("SELECT 1", "T\0SV"sv, true));
  // Still the initial empty string, so neither refused query reached the engine. The document
  // below is likewise still the empty one given on connecting.
  EXPECT_EQ(engine.last_query, "");
  auto s = client->set_named_collections("<a>\0</a>"sv);
  ASSERT_FALSE(s);
  EXPECT_EQ(engine.document, "");

  EXPECT_TRUE(client->set_named_collections("<b/>"));
  EXPECT_EQ(engine.document, "<b/>");
  // From here on the engine refuses documents, and its text must come back unchanged as the
  // client's error.
  engine.refusal = "bad document";
  auto refused = client->set_named_collections("<c/>");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "bad document");

  // Disconnecting again is allowed and does nothing: the engine is told once.
  client->disconnect();
  client->disconnect();
  EXPECT_EQ(engine.disconnected, 1);
}

}  // namespace
}  // namespace chdb_lib

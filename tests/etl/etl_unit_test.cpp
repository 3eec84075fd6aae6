// The import's pure logic: connector line readers, the compact sorted JSON
// of `_data` and state, the state tracker's transitions, the insert text of
// a batch, the judgement of a `docker` exit, and the run's private dirs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io_error.hpp"
#include "etl/airbyte_messages.hpp"
#include "etl/airbyte_state.hpp"
#include "etl/connector_dirs.hpp"
#include "etl/docker_commands.hpp"
#include "etl/etl_config.hpp"
#include "etl/record_writer.hpp"

namespace veltrane::etl {
namespace {

using Json = nlohmann::json;

// A parse failure comes back as text instead of a dereferenced error, so a bad input shows up in
// the failed comparison together with the parser's reason. The tracker test also builds its
// expected texts with this, so both sides of that comparison go through the same key sorting.
std::string compact(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return "<unreadable: " + value.error().display() + ">";
  return json::dump_compact(*value);
}

// "record <stream> <data> <emitted_at>", "state <state>", "trace <message>",
// "passed", "skipped".
std::string describe(std::string_view line) {
  // The reader's result is a variant, and the outcomes that carry no item are ruled out first.
  // What remains has to be a DestinationRecord, or the std::get below throws.
  const auto read = read_connector_line(line);
  if (std::holds_alternative<Unreadable>(read)) return "skipped";
  if (std::holds_alternative<PassedOver>(read)) return "passed";
  if (const auto* trace = std::get_if<TraceError>(&read)) {
    // The same line goes through trace_error_message as well, and the two readers have to agree:
    // the same text for a trace error here, nothing for a record or state below. Skipped and
    // passed lines return earlier, so they are not cross-checked.
    EXPECT_EQ(trace_error_message(line), std::optional<std::string>(trace->message)) << line;
    return "trace " + trace->message;
  }
  EXPECT_EQ(trace_error_message(line), std::nullopt) << line;
  const auto& item = std::get<DestinationRecord>(read);
  // Inside the item a second variant tells a record from a state. Data and state are printed
  // through dump_compact, so the expected texts in the table have sorted keys whatever order the
  // line used.
  if (const auto* r = std::get_if<DestinationRecord::Record>(&item.value)) {
    return "record " + r->record.stream + " " + json::dump_compact(r->record.data) + " " +
           std::to_string(r->record.emitted_at);
  }
  return "state " + json::dump_compact(std::get<DestinationRecord::State>(item.value).state);
}

TEST(ConnectorLines, ReadersTable) {
  // "skipped" means the line could not be read, "passed" that it was read but is of no interest.
  // Unknown members are tolerated, a repeated "type" is not. The kind is case-sensitive, so
  // "record" is passed over. An explicit null for data or state counts as a value, while a missing
  // member makes the line unreadable. emitted_at must be written as an integer that fits int64_t:
  // 1e3 is refused although its value is whole, and so is 9223372036854775808, one above the
  // maximum, while the minimum is accepted. A TRACE of type ERROR without a message is passed
  // over.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"RECORD","record":{"stream":"s","data":{"b":1,"a":2},"emitted_at":7}})", R"(record s {"a":2,"b":1} 7)"},
      {R"({"type":"RECORD","record":{"stream":"s","data":null,"emitted_at":-5}})", "record s null -5"},
      {R"(  {"record":{"emitted_at":1,"data":[1],"stream":"s","x":0},"type":"RECORD","extra":true}  )", "record s [1] 1"},
      // Array forms: a whole message has one element more than the first look takes.
      {R"(["RECORD",["s",{"k":"v"},3]])", "skipped"},
      {R"(["LOG"])", "passed"},
      {R"({"type":"RECORD","record":{"stream":"s","data":{},"emitted_at":1.5}})", "skipped"},
      {R"({"type":"RECORD","record":{"stream":"s","data":{},"emitted_at":1e3}})", "skipped"},
      {R"({"type":"RECORD","record":{"stream":"s","data":{},"emitted_at":9223372036854775808}})", "skipped"},
      {R"({"type":"RECORD","record":{"stream":"s","data":{},"emitted_at":-9223372036854775808}})",
       "record s {} -9223372036854775808"},
      {R"({"type":"RECORD","record":{"stream":"s","emitted_at":1}})", "skipped"},
      {R"({"type":"RECORD","record":{"stream":"s","data":1,"emitted_at":1},"type":"RECORD"})", "skipped"},
      {R"({"type":"RECORD"})", "skipped"},
      {R"({"type":"record","record":{"stream":"s","data":1,"emitted_at":1}})", "passed"},
      {R"({"type":"STATE","state":{"type":"STREAM","stream":{}}})", R"(state {"stream":{},"type":"STREAM"})"},
      {R"({"type":"STATE","state":null})", "state null"},
      {R"({"type":"STATE"})", "skipped"},
      {R"({"type":"LOG","log":{"level":"INFO","message":"hi"}})", "passed"},
      {R"({"type":"TRACE"})", "passed"},
      {R"({"type":"TRACE","trace":{"type":"ERROR","emitted_at":1,"error":{"message":"Config invalid: token expired",)"
       R"("internal_message":"x","failure_type":"config_error"}}})",
       "trace Config invalid: token expired"},
      {R"({"type":"TRACE","trace":{"type":"STREAM_STATUS","stream_status":{}}})", "passed"},
      {R"({"type":"TRACE","trace":{"type":"ERROR","error":{}}})", "passed"},
      {R"({"type":"LOG"} x)", "skipped"},
      {R"({"type":1})", "skipped"},
      {"not json at all", "skipped"},
      {"", "skipped"},
      {"[]", "skipped"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(line), expected) << line;
}

TEST(CompactJson, SortedKeysEscapesAndNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {R"({ "z" : [ 3 , { "y" : 1 , "x" : 2 } ] , "Z" : 0 , "é" : 1, "e" : 2 })", R"({"Z":0,"e":2,"z":[3,{"x":2,"y":1}],"é":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("quote \" backslash \\ tab \t nl \n \u0001 \u00e9 \ud83d\ude00 \/")",
       "\"quote \\\" backslash \\\\ tab \\t nl \\n \\u0001 \xC3\xA9 \xF0\x9F\x98\x80 /\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"1E-7", "1e-7"},
      {"12345678901234567890123", "1.2345678901234568e22"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(compact(in), expected) << in;
}

// One sequence of state messages and what the tracker holds after the last of them. An absent
// `expected` means there is no state at all, which is different from the text "null", a state
// whose value is JSON null.
struct TrackCase {
  const char* name;
  std::vector<std::string> messages;
  std::optional<std::string> expected;  // get_state as compact text; none
};

// The messages below differ in just the part a rule depends on: `a` and `a2` share a descriptor
// and differ in the cursor, while `a_null_ns` adds an explicit null namespace and so counts as
// another stream.
TEST(StateTracker, Transitions) {
  const std::string a = R"({"type":"STREAM","stream":{"stream_descriptor":{"name":"a"},"stream_state":{"n":1}}})";
  const std::string a2 = R"({"type":"STREAM","stream":{"stream_descriptor":{"name":"a"},"stream_state":{"n":2}}})";
  const std::string a_null_ns =
      R"({"type":"STREAM","stream":{"stream_descriptor":{"name":"a","namespace":null},"stream_state":{"n":3}}})";
  const std::string b = R"({"type":"STREAM","stream":{"stream_descriptor":{"name":"b"},"stream_state":{}}})";
  const std::string no_stream = R"({"type":"STREAM"})";
  const std::string g1 = R"({"type":"GLOBAL","global":{"shared":1}})";
  const std::string g2 = R"({"type":"GLOBAL","global":{"shared":2}})";
  const std::string legacy = R"({"type":"LEGACY","data":{"cursor":5}})";
  const std::string legacy2 = R"({"data":{"cursor":6}})";
  // A newer state of a known stream removes the old entry and goes to the end, so a, b, a2 gives
  // [b, a2]. A message of another kind clears what was held and is itself dropped; the next one
  // starts afresh, which is why streams + global gives nothing but a second global gives
  // {"shared":2}. The kind comes from "type", then "state_type", and anything else is legacy. A
  // legacy message yields its "data", or the whole message when it has none. Descriptors compare
  // by JSON value and number type, so the names 1 and 1.0 are two streams.
  const std::vector<TrackCase> cases = {
      {"nothing", {}, std::nullopt},
      {"empty + stream", {a}, "[" + compact(a) + "]"},
      {"empty + global", {g1}, R"({"shared":1})"},
      {"empty + legacy", {legacy}, R"({"cursor":5})"},
      {"streams a b a", {a, b, a2}, "[" + compact(b) + "," + compact(a2) + "]"},
      {"namespace absent differs from null", {a, a_null_ns}, "[" + compact(a) + "," + compact(a_null_ns) + "]"},
      {"first without stream is dropped later", {no_stream, b}, "[" + compact(b) + "]"},
      {"streams then stream without stream", {a, b, no_stream}, std::nullopt},
      {"streams + global", {a, g1}, std::nullopt},
      {"streams + global + global", {a, g1, g2}, R"({"shared":2})"},
      {"streams + legacy", {a, legacy}, std::nullopt},
      {"global replaced", {g1, g2}, R"({"shared":2})"},
      {"global + stream", {g1, a}, std::nullopt},
      {"global + legacy", {g1, legacy}, std::nullopt},
      {"global without global", {R"({"type":"GLOBAL"})"}, std::nullopt},
      {"state_type global", {R"({"state_type":"GLOBAL","global":7})"}, "7"},
      {"type wins over state_type", {R"({"type":"LEGACY","state_type":"GLOBAL","data":1})"}, "1"},
      {"legacy replaced", {legacy, legacy2}, R"({"cursor":6})"},
      {"legacy + global", {legacy, g1}, std::nullopt},
      {"legacy + stream", {legacy, a}, std::nullopt},
      {"legacy data null", {R"({"data":null})"}, "null"},
      {"legacy without data", {R"({"cursor":1})"}, R"({"cursor":1})"},
      {"not an object", {"5"}, "5"},
      {"non-string kind is legacy", {R"({"type":1,"data":2})"}, "2"},
      {"integer and float names differ", {R"({"type":"STREAM","stream":{"stream_descriptor":{"name":1}}})",
                                          R"({"type":"STREAM","stream":{"stream_descriptor":{"name":1.0}}})"},
       R"([{"stream":{"stream_descriptor":{"name":1}},"type":"STREAM"},{"stream":{"stream_descriptor":{"name":1.0}},"type":"STREAM"}])"},
  };
  for (const auto& c : cases) {
    // Each case needs a tracker of its own, because the result of a message depends on the kind
    // held before it.
    StateTracker tracker;
    // The parse result is dereferenced unchecked, so the messages in the table must be valid JSON.
    for (const auto& m : c.messages) tracker.track(*json::parse_value(m));
    const auto state = tracker.get_state();
    // The presence of a state is tested before its value is printed, which keeps a JSON null state
    // ("null") apart from no state (nullopt).
    EXPECT_EQ(state ? std::optional<std::string>(json::dump_compact(*state)) : std::nullopt, c.expected) << c.name;
  }
}

// `data` is JSON text and must parse, since the result is dereferenced directly. A string value
// therefore needs its own quotes inside the argument.
DestinationRecord record(std::string stream, const std::string& data, int64_t emitted_at) {
  return DestinationRecord{DestinationRecord::Record{AirbyteRecord{std::move(stream), *json::parse_value(data), emitted_at}}};
}
DestinationRecord state(const std::string& s) { return DestinationRecord{DestinationRecord::State{*json::parse_value(s)}}; }

// The statement with every 36-character id literal replaced by 'ID'.
std::string without_ids(std::string text) {
  // The id is the first value of each row, so "('" marks where it begins; the column list has no
  // quote after its parenthesis and is left alone. Stepping two characters on keeps the search
  // from finding the same marker again. Data used with this helper must not contain "('" itself,
  // or 36 characters of it would be replaced.
  size_t pos = 0;
  while ((pos = text.find("('", pos)) != std::string::npos) {
    text.replace(pos + 2, 36, "ID");
    pos += 2;
  }
  return text;
}

TEST(RecordWriter, OneStatementPerStreamWithLiteralsAndStatesInOrder) {
  // States and records of several streams are interleaved to show that grouping by stream disturbs
  // neither the order of the states nor the order of rows within a stream.
  std::deque<DestinationRecord> queue;
  queue.push_back(state(R"({"n":1})"));
  queue.push_back(record("users", R"({"b":"it's","a":"back\\slash"})", -5));
  queue.push_back(record("orders", R"([1])", 2));
  queue.push_back(state(R"({"n":2})"));
  queue.push_back(record("users", R"(null)", 3));
  queue.push_back(record("gone", R"(1)", 4));
  queue.push_back(state(R"({"n":3})"));
  // The table name for "gone" is a number, not a string, so its record has nowhere to go and is
  // left out.
  const Json tables = {{"users", "db.`_raw_users`"}, {"orders", "db.`_raw_orders`"}, {"gone", 1}};
  auto batch = build_insert_batch(queue, tables);
  // The batch takes everything off the queue, including the record it leaves out.
  EXPECT_TRUE(queue.empty());
  // Four records were queued, but just the written ones count: two for users and one for orders.
  EXPECT_EQ(batch.records, 3u);
  // This has to be an ASSERT, because the loop below indexes three states.
  ASSERT_EQ(batch.states.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(batch.states[i]["n"], i + 1);

  // Two escapings stack up here. The value back\slash has its backslash doubled by JSON, and the
  // SQL literal doubles both again, giving four in the statement and eight in this source. The
  // apostrophe is doubled for SQL alone. A null record is stored as the text 'null', not as an SQL
  // NULL, and the timestamp goes in as a bare number, negative or not.
  const std::string users =
      "INSERT INTO db.`_raw_users` (_raw_id, _data, _extracted_at) VALUES"
      "('ID', '{\"a\":\"back\\\\\\\\slash\",\"b\":\"it''s\"}', -5), ('ID', 'null', 3);";
  const std::string orders = "INSERT INTO db.`_raw_orders` (_raw_id, _data, _extracted_at) VALUES('ID', '[1]', 2);";
  const std::string text = without_ids(batch.statements);
  // The order of the statements among streams is not fixed, so both are accepted; the order of
  // rows inside a statement is.
  EXPECT_TRUE(text == users + orders || text == orders + users) << text;

  // Ids: fresh version 4 UUIDs in lower case.
  const auto first = batch.statements.find("('") + 2;
  // A UUID in text form is 32 hex digits and 4 hyphens. The version digit opens the third group,
  // at index 8 + 1 + 4 + 1 = 14.
  const std::string id = batch.statements.substr(first, 36);
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
}

// With an array in place of the table map no stream can be looked up: the record gives no SQL, yet
// the state ahead of it is still handed back.
TEST(RecordWriter, StatesOnlyAndNonObjectTablesGiveNoStatement) {
  std::deque<DestinationRecord> queue;
  queue.push_back(state("1"));
  queue.push_back(record("s", "1", 1));
  auto batch = build_insert_batch(queue, Json::array({"s"}));
  EXPECT_EQ(batch.statements, "");
  EXPECT_EQ(batch.states.size(), 1u);
}

// ExitStatus is filled with raw POSIX wait statuses: the exit code sits in the second byte, so 3
// << 8 is exit code 3, while a bare 9 means ended by signal 9. In 0x137f the low byte 0x7f marks a
// stopped process, neither exited nor killed, which gets the text "Command terminated".
TEST(WaitForCommand, ExitJudgement) {
  using process::ExitStatus;
  struct Case {
    // Holds an error instead of a status when the wait itself failed, as in the ECHILD row.
    Result<ExitStatus> status;
    std::string stderr_text;
    // A trailing space makes the comparison below a prefix match. The text must not be empty,
    // since its last character is read.
    std::string expected;  // "ok" or the error text
    std::optional<std::string> trace_error = std::nullopt;
  };
  // Exit codes 137 (128 + 9) and 143 (128 + 15) are how a shell or Docker reports SIGKILL and
  // SIGTERM, so they read as "killed"; 138 is judged as an ordinary failure. The parts of an error
  // come in a fixed order: the trace message, the connector's own lines, the exit status, then the
  // pull report. The numeric exit code is added when there is a trace message. Only the outer ends
  // are trimmed, so "  boom" keeps its indent in the middle of a text. Exit code 0 wins over both
  // noise and a trace.
  const std::vector<Case> cases = {
      {ExitStatus{0}, "noise", "ok"},
      {ExitStatus{1 << 8}, "  boom\n", "boom"},
      {ExitStatus{3 << 8}, " \n\t ", "Command finished with non-zero exit code"},
      {ExitStatus{9}, "killed", "Command killed by signal"},
      // A container killed or stopped: docker's pull report is no reason.
      {ExitStatus{137 << 8}, "Status: Image is up to date\n", "Status: Image is up to date\nCommand killed by signal"},
      {ExitStatus{143 << 8}, "", "Command killed by signal"},
      {ExitStatus{138 << 8}, "own reason", "own reason"},
      // The connector's own lines come before Docker's pull report.
      {ExitStatus{1 << 8},
       "1: Pulling from veltrane-test/source-fake\nDigest: sha256:0f3a\ncannot open catalog\n"
       "Status: Image is up to date for registry.test/veltrane-test/source-fake:1\n  boom\n",
       "cannot open catalog\n  boom\n1: Pulling from veltrane-test/source-fake\nDigest: sha256:0f3a\n"
       "Status: Image is up to date for registry.test/veltrane-test/source-fake:1"},
      {ExitStatus{1 << 8}, "Unable to find image 'x:1' locally\n5d2b1f0a9c11: Pull complete\nno such file\n",
       "no such file\nUnable to find image 'x:1' locally\n5d2b1f0a9c11: Pull complete"},
      {ExitStatus{0x137f}, "", "Command terminated"},
      // A TRACE ERROR on standard output: its message first, then the exit status.
      {ExitStatus{1 << 8}, "1: Pulling from veltrane-test/source-fake\n",
       "Config invalid: token expired\nCommand finished with non-zero exit code 1\n"
       "1: Pulling from veltrane-test/source-fake",
       "Config invalid: token expired"},
      {ExitStatus{2 << 8}, "Traceback: boom\n", "bad\nTraceback: boom\nCommand finished with non-zero exit code 2", " bad "},
      {ExitStatus{0}, "", "ok", "a trace of a step that still succeeded"},
      {ExitStatus{137 << 8}, "", "stopped\nCommand killed by signal", "stopped"},
      {Result<ExitStatus>(Error(IoError::from_errno(ECHILD))), "", "Command failed: "},
  };
  for (const auto& c : cases) {
    auto r = wait_for_command(c.status, c.stderr_text, c.trace_error);
    const std::string got = r ? "ok" : r.error().display();
    if (c.expected.back() == ' ') {
      // rfind with position 0 can match at the start only, which makes it a prefix test.
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;  // followed by the error's debug form
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ConnectorDirs, PrivateAndRemoved) {
  // Kept outside the inner scope so that the path can still be checked after `dirs` has been
  // destroyed.
  std::filesystem::path data;
  {
    auto dirs = ConnectorDirs::create();
    ASSERT_TRUE(dirs) << dirs.error().display();
    data = dirs->data();
    for (const auto& d : {dirs->data(), dirs->local(), dirs->scratch()}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also carries. 0700 leaves the directories
      // to their owner, with nothing for group or others.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_EQ(dirs->scratch_mount(), dirs->scratch().string() + ":/tmp");
    ASSERT_TRUE(write_file(dirs->data() / "state.json", "{\"x\":1}"));
    // The second write is shorter on purpose: had the file not been truncated, the read below
    // would give 2"x":1} instead of 2.
    ASSERT_TRUE(write_file(dirs->data() / "state.json", "2"));
    std::ifstream in(dirs->data() / "state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "2");
    // write_file does not create missing parent directories; it reports that the file cannot be
    // opened.
    EXPECT_EQ(write_file(dirs->data() / "missing" / "x", "").error().display(), "Unable to open file");
  }
  // Leaving the scope destroyed `dirs`, and that alone has to remove the directory along with the
  // file still in it.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(EtlConfigTexts, EventPayloadAndIds) {
  // The state travels as text inside the payload. No state becomes a JSON null, while a state
  // whose text is "null" stays the string "null", so the receiver can tell the two apart.
  EXPECT_EQ(etl_run_event_payload(EtlOkResult{"success", std::nullopt}).dump(),
            R"({"Ok":{"completion_status":"success","state":null}})");
  EXPECT_EQ(etl_run_event_payload(EtlOkResult{"canceled", "null"}).dump(),
            R"({"Ok":{"completion_status":"canceled","state":"null"}})");
  EXPECT_EQ(etl_run_event_payload(Error::generic("boom")).dump(), R"({"Err":"boom"})");
  // The image name ends up among docker's arguments, where a leading hyphen would be taken for an
  // option.
  EXPECT_FALSE(is_valid_source_image("--privileged"));
  EXPECT_TRUE(is_valid_source_image("airbyte/source-faker:6.2.1"));
  // A name needs at least two characters and must start with a letter or digit; dots, underscores
  // and hyphens are fine after that. Spaces, slashes and newlines are refused anywhere, even
  // between valid characters.
  const struct {
    const char* name;
    bool valid;
  } names[] = {
      {"0b7d2c1e-9f3a-4c5d-8e6f-1a2b3c4d5e6f", true},  // the page's ids
      {"4f1e2d3c4b5a", true},
      {"veltrane-test_run.1", true},
      {"-f", false},
      {"--signal=STOP", false},
      {"_x", false},
      {".x", false},
      {"a", false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a\nb", false},
  };
  for (const auto& c : names) EXPECT_EQ(is_valid_container_name(c.name), c.valid) << c.name;
}

TEST(EtlConfigTexts, ReadingStateAndArrays) {
  // In the object form "state" may be left out and reads as no state, as on the first run of an
  // import.
  auto without_state = json::from_str<EtlConfig>(
      R"({"run_id":"1","source_image":"i","source_config":"{}","configured_catalog":"{}","destination_schema":"d",)"
      R"("stream_to_raw_table_names":{"s":"t"},"container_id":"c","conn_id":"x"})");
  ASSERT_TRUE(without_state) << without_state.error().display();
  EXPECT_FALSE(without_state->state);
  // The array form goes by position, with the state in sixth place (null here). These are eight
  // values and the last one, conn_id, is absent, so reading fails with a message that names the
  // nine expected.
  auto eight = json::from_str<EtlConfig>(R"(["1","i","{}","{}","d",null,{},"c"])");
  ASSERT_FALSE(eight);
  EXPECT_NE(eight.error().display().find("struct EtlConfig with 9 elements"), std::string::npos)
      << eight.error().display();
}

}  // namespace
}  // namespace veltrane::etl

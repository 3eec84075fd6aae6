// The kernel client's records against frames captured from a real ipykernel
// (fixtures/frames.json, made by capture_frames.py) and tables of the
// protocol's edge cases: framing and signatures, headers, requests, content
// readers and the JSON form of responses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "jupyter-client/commands.hpp"
#include "jupyter-client/header.hpp"
#include "jupyter-client/responses.hpp"
#include "jupyter-client/wire.hpp"
#include "support/build_paths.hpp"

namespace jupyter_client {
namespace {

// One message from the fixture file. The channel only labels test traces; frames holds the strings
// that decode hands to WireMessage::from_raw_response.
struct Captured {
  std::string channel;
  std::string msg_type;
  std::vector<std::string> frames;
};

// The one key applies to all the messages, so every captured frame list must have been signed with
// it.
struct Fixtures {
  std::string key;
  std::vector<Captured> messages;
};

const Fixtures& fixtures() {
  // The function-local static runs the lambda on first use and then shares the result between
  // tests. If the file cannot be opened or a member is absent, parse or at throws, the static
  // stays uninitialised, and the next caller tries again and fails in the same way.
  static const Fixtures f = [] {
    // The macro is joined to the path as adjacent string literals, so the file is found whatever
    // directory the test runs from.
    std::ifstream in(VELTRANE_SOURCE_DIR "/tests/jupyter_client/fixtures/frames.json");
    const auto j = nlohmann::json::parse(in);
    Fixtures out;
    out.key = j.at("key").get<std::string>();
    for (const auto& m : j.at("messages"))
      out.messages.push_back({m.at("channel"), m.at("msg_type"), m.at("frames").get<std::vector<std::string>>()});
    return out;
  }();
  return f;
}

// nth counts from zero among messages of the given type. The && short-circuits, so nth drops only
// on a type match: with nth = 1 the first match compares 1 with 0 and lowers it, and the second
// match compares 0 with 0 and returns. The reference points into the static fixtures and stays
// valid for the whole run.
const Captured& captured(const std::string& msg_type, size_t nth = 0) {
  for (const auto& m : fixtures().messages)
    if (m.msg_type == msg_type && nth-- == 0) return m;
  // A missing fixture stops the test with the type's name instead of letting it go on with an
  // empty message.
  throw std::runtime_error("no fixture for " + msg_type);
}

// Runs the full receive path: the signature check and split first, then the decoding. A framing
// error is passed on as the result's error, so callers see three outcomes: an error, an empty
// optional for a type that is not decoded, or a response.
Decoded decode(std::vector<std::string> frames, const std::string& key) {
  auto wire = WireMessage::from_raw_response(std::move(frames), Signer(key));
  if (!wire) return wire.error();
  return into_response(std::move(*wire));
}

// The placeholder keeps a comparison meaningful when decoding unexpectedly succeeds: the
// expectation fails with readable text, and error() is not called on a value.
std::string error_text(const Decoded& d) { return d ? std::string("(no error)") : d.error().display(); }

// ---- every captured message, as the kernel sent it

TEST(CapturedFrames, EveryMessageChecksAndDecodesToItsVariant) {
  // Maps each msg_type to the channel and variant it must decode to. "none" means the message is
  // accepted without error but yields no response, as for interrupt_reply.
  const std::map<std::string, std::string> expected = {
      {"kernel_info_reply", "Shell/KernelInfo"},   {"execute_reply", "Shell/Execute"},
      {"complete_reply", "Shell/Complete"},        {"inspect_reply", "Shell/Inspect"},
      {"history_reply", "Shell/History"},          {"is_complete_reply", "Shell/IsComplete"},
      {"comm_info_reply", "Shell/CommInfo"},       {"shutdown_reply", "Shell/Shutdown"},
      {"interrupt_reply", "none"},                 {"status", "IoPub/Status"},
      {"execute_input", "IoPub/ExecuteInput"},     {"stream", "IoPub/Stream"},
      {"execute_result", "IoPub/ExecuteResult"},   {"error", "IoPub/Error"},
      {"display_data", "IoPub/DisplayData"},       {"update_display_data", "IoPub/UpdateDisplayData"},
      {"clear_output", "IoPub/ClearOutput"},
  };
  // The loop below would pass on an empty fixture list, so a floor of one message per table row is
  // required first.
  ASSERT_GE(fixtures().messages.size(), expected.size());
  for (const auto& m : fixtures().messages) {
    SCOPED_TRACE(m.channel + " " + m.msg_type);
    auto d = decode(m.frames, fixtures().key);
    // This has to be an ASSERT, because the lines below dereference d.
    ASSERT_TRUE(d) << error_text(d);
    std::string got = "none";
    if (*d) got = std::string((*d)->is_shell() ? "Shell/" : "IoPub/") + (*d)->type_name();
    // at throws for a type that is not in the table, so capturing a new message type also means
    // adding a row above.
    EXPECT_EQ(got, expected.at(m.msg_type));
    if (*d) {
      const auto j = to_json(**d);
      // The JSON form is an object with a single member named after the channel, so begin()
      // reaches the message without having to know which channel it is.
      const auto& inner = j.begin().value();
      // Metadata is written as an empty object whatever the kernel sent.
      EXPECT_EQ(inner.at("metadata"), nlohmann::ordered_json::object());
      EXPECT_EQ(inner.at("header").at("msg_type"), m.msg_type);
      // The value, and the relay's payload, keep the written member order.
      std::vector<std::string> members, header;
      // items() walks an ordered_json in insertion order, so comparing the collected names catches
      // a reordered member as well as a missing or extra one.
      for (const auto& [key, value] : inner.items()) members.push_back(key);
      for (const auto& [key, value] : inner.at("header").items()) header.push_back(key);
      EXPECT_EQ(members, (std::vector<std::string>{"type", "header", "parent_header", "metadata", "content"}));
      EXPECT_EQ(header, (std::vector<std::string>{"date", "msg_id", "username", "session", "msg_type", "version"}));
      // There are two writers, one building a JSON tree and one producing text directly. They must
      // agree byte for byte, and the relay's payload is that same text wrapped in "Ok".
      EXPECT_EQ(j.dump(), to_json_text(**d));
      EXPECT_EQ(item_payload(d).dump(), "{\"Ok\":" + to_json_text(**d) + "}");
    }
  }
}

TEST(CapturedFrames, ContentsCarryWhatTheKernelSent) {
  auto result = decode(captured("execute_result").frames, fixtures().key);
  // Both levels are tested: result is false on an error, and *result is false when the type gives
  // no response.
  ASSERT_TRUE(result && *result);
  const auto j = to_json(**result);
  EXPECT_EQ(j["IoPub"]["type"], "ExecuteResult");
  EXPECT_EQ(j["IoPub"]["content"]["data"]["text/plain"], "42");

  // From here on the results are dereferenced without a check, which relies on these types
  // decoding to a response, as the table in the previous test requires.
  auto stream = to_json(**decode(captured("stream").frames, fixtures().key));
  EXPECT_EQ(stream["IoPub"]["content"], (nlohmann::json{{"name", "stdout"}, {"text", "hi\n"}}));

  auto error = to_json(**decode(captured("error").frames, fixtures().key));
  EXPECT_EQ(error["IoPub"]["content"]["ename"], "ZeroDivisionError");
  EXPECT_FALSE(error["IoPub"]["content"]["traceback"].empty());

  // The error's execute_reply: optional members present, absent ones written as null.
  auto reply = to_json(**decode(captured("execute_reply", 1).frames, fixtures().key));
  // Index 1 takes the second captured execute_reply, so this depends on the order of messages in
  // the fixture. A new capture must keep the failing execution's reply second.
  EXPECT_EQ(reply["Shell"]["content"]["status"], "error");
  EXPECT_EQ(reply["Shell"]["content"]["ename"], "ZeroDivisionError");

  auto info = to_json(**decode(captured("kernel_info_reply").frames, fixtures().key));
  EXPECT_EQ(info["Shell"]["content"]["language_info"]["name"], "python");

  auto incomplete = to_json(**decode(captured("is_complete_reply").frames, fixtures().key));
  // The kernel's separate status and indent are folded into one member: the status becomes the key
  // and the indent, here four spaces, its value.
  EXPECT_EQ(incomplete["Shell"]["content"], (nlohmann::json{{"incomplete", "    "}}));

  auto display = to_json(**decode(captured("update_display_data").frames, fixtures().key));
  EXPECT_TRUE(display["IoPub"]["content"]["transient"].contains("display_id"));
}

TEST(CapturedFrames, TamperedOrWronglyKeyedMessagesFailTheSignature) {
  const auto& m = captured("execute_result");
  // The edits below turn the first 42 in the last frame into 43. Length and JSON syntax stay
  // intact, so only the signature can reveal the change. The last frame must be the content and
  // must contain 42, since the result of find is used directly as an index.
  auto tampered = m.frames;
  tampered.back()[tampered.back().find("42")] = '4';
  tampered.back()[tampered.back().find("42") + 1] = '3';
  EXPECT_EQ(error_text(decode(tampered, fixtures().key)), "signatures do not match");
  EXPECT_EQ(error_text(decode(m.frames, "another key")), "signatures do not match");
  // An empty key does not turn the check off: a digest is still computed with it and compared with
  // the one received.
  EXPECT_EQ(error_text(decode(m.frames, "")), "signatures do not match");

  auto upper = m.frames;
  // The signature is the frame right after the delimiter. Searching for the delimiter allows for
  // identities in front: with one identity it sits at index 1 and the signature at 2.
  const size_t sig = std::find(upper.begin(), upper.end(), std::string(DELIMITER)) - upper.begin() + 1;
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // digest keeps its numeric value, so the rejection below shows that the hex text is compared
  // case-sensitively.
  for (auto& c : upper[sig]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_text(decode(upper, fixtures().key)), "signatures do not match");
}

// ---- framing

std::vector<std::string> signed_frames(const std::string& key, std::vector<std::string> parts) {
  // The signature covers the parts in the given order, and no identities are added, so it sits at
  // index 1. The number of parts is free, which lets a test build a correctly signed message that
  // is too short.
  std::vector<std::string> frames = {std::string(DELIMITER), SignComputable::signature(parts, Signer(key))};
  frames.insert(frames.end(), parts.begin(), parts.end());
  return frames;
}

// Parts are hashed one after another without a separator, so the four pieces below give the digest
// of the whole sentence, and the empty piece adds nothing.
TEST(Wire, SignatureIsHmacSha256OfTheConcatenatedParts) {
  // RFC 4231-style known answer: HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog").
  EXPECT_EQ(SignComputable::signature({"The quick ", "brown fox ", "", "jumps over the lazy dog"}, Signer("key")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // With no parts the result is still a full digest, taken over zero bytes, and not an empty
  // string.
  EXPECT_EQ(SignComputable::signature({}, Signer("")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  Signer keyed("k");
  // Copies: the signer itself is never fed.
  EXPECT_EQ(SignComputable::signature({"a"}, keyed), SignComputable::signature({"a"}, keyed));
}

TEST(Wire, IntoPacketsGivesSixFramesSignedOverTheFourParts) {
  // The initialisers are positional: header, parent header, metadata, content, then the signer.
  WireMessage m{"{\"h\":1}", "{}", "{}", "{\"c\":2}", Signer("secret")};
  const auto frames = std::move(m).into_packets();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0], "<IDS|MSG>");
  EXPECT_EQ(frames[1], SignComputable::signature({"{\"h\":1}", "{}", "{}", "{\"c\":2}"}, Signer("secret")));
  // A SHA-256 digest has 32 bytes, written as 64 hex digits. The next line allows lower case only,
  // which matters because the receiving side rejects upper case.
  EXPECT_EQ(frames[1].size(), 64u);
  EXPECT_EQ(frames[1].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(frames[2], "{\"h\":1}");
  EXPECT_EQ(frames[5], "{\"c\":2}");
}

TEST(Wire, ReceivedFramesAreCheckedAndSplit) {
  const std::vector<std::string> parts = {"h", "p", "m", "c"};
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    const char* error;  // null: accepted
  };
  auto with_ids = signed_frames("k", parts);
  // The explicit length 2 is required: built from a plain C string, the identity would end at its
  // leading zero byte and be empty. Identities are raw bytes and need not be text.
  with_ids.insert(with_ids.begin(), {std::string("\x00\xff", 2), "topic"});
  auto with_buffers = signed_frames("k", parts);
  // The buffer is added after signing, so it lies outside the signature, and the message must
  // still be accepted.
  with_buffers.push_back("buffer one");
  // Three parts with a valid signature, so the refusal can only come from the frame count.
  auto three = signed_frames("k", {"h", "p", "m"});
  auto empty_sig = signed_frames("", parts);
  // Index 1 is the signature, as no identities precede the delimiter.
  empty_sig[1].clear();
  // A missing delimiter and too few frames after it are separate errors: four bare parts give the
  // first, while a message that stops at the delimiter gives kMalformed.
  const std::vector<Case> cases = {
      {"plain", signed_frames("k", parts), nullptr},
      {"identities before the delimiter", with_ids, nullptr},
      {"buffers after the content", with_buffers, nullptr},
      {"no delimiter", {"h", "p", "m", "c"}, "cannot find delimiter in response"},
      {"ends with the delimiter", {"ident", std::string(DELIMITER)}, kMalformed},
      {"three frames, signed", three, kMalformed},
      {"empty key, empty signature", empty_sig, "signatures do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is picked by the case's name, so renaming that case means changing the text here
    // too. Wrapping one side in std::string makes this compare characters, not pointers.
    auto r = WireMessage::from_raw_response(c.frames, Signer(c.name == std::string("empty key, empty signature") ? "" : "k"));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->header, "h");
      EXPECT_EQ(r->content, "c");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The empty key signs too: 64 digits, checked like any other.
  EXPECT_TRUE(WireMessage::from_raw_response(signed_frames("", parts), Signer("")));
}

// ---- header

TEST(Header, RequestHeaderAndItsJson) {
  // An empty id is kept as it is; nothing is generated in its place.
  const auto h = Header::make("kernel_info_request", "");
  EXPECT_EQ(h.msg_id, "");
  EXPECT_EQ(h.session, "");
  EXPECT_EQ(h.username, "client");
  EXPECT_EQ(h.version, "5.0");
  // The date differs between runs, so the expected text borrows it from h. Everything else, member
  // order included, is fixed.
  EXPECT_EQ(*h.to_bytes(), "{\"date\":\"" + h.date +
                               "\",\"msg_id\":\"\",\"username\":\"client\",\"session\":\"\",\"msg_type\":"
                               "\"kernel_info_request\",\"version\":\"5.0\"}");
}

// The fraction grows in groups of three digits and uses the fewest groups that lose nothing: none
// for a whole second, then 3, 6 or 9. So 120 milliseconds is written .120, not .12.
TEST(Header, DateHasTheShortestExactFraction) {
  using namespace std::chrono;
  // The single-digit month, day, hour, minute and second also show that each field is padded to
  // two digits.
  const auto base = sys_days{year{2024} / 3 / 5} + hours{9} + minutes{7} + seconds{2};
  EXPECT_EQ(format_date(base), "2024-03-05T09:07:02Z");
  EXPECT_EQ(format_date(base + milliseconds{120}), "2024-03-05T09:07:02.120Z");
  EXPECT_EQ(format_date(base + microseconds{123456}), "2024-03-05T09:07:02.123456Z");
  EXPECT_EQ(format_date(base + nanoseconds{123456789}), "2024-03-05T09:07:02.123456789Z");
}

TEST(Header, ReadingRules) {
  // The members come without their braces, so a case can wrap them as they are or append one more
  // member.
  const std::string full = R"("date":"d","msg_id":"i","username":"u","session":"s","msg_type":"t","version":"5.3")";
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: accepted
  };
  // A header may be an object or an array in field order. Unknown members are skipped, but a
  // repeated known one is an error, and {} reports the first field, date. An array that is too
  // short gives a length error, while one with a seventh element fails as trailing characters.
  const std::vector<Case> cases = {
      {"{" + full + "}", ""},
      {"{" + full + R"(,"subshell_id":null})", ""},
      {R"(["d","i","u","s","t","v"])", ""},
      {R"({"date":"d","msg_id":"i","username":"u","msg_type":"t","version":"v"})", "missing field `session`"},
      {"{}", "missing field `date`"},
      {"{" + full + R"(,"date":"again"})", "duplicate field `date`"},
      {R"({"date":1})", "invalid type: integer `1`, expected a string"},
      {R"(["d","i"])", "invalid length 2, expected struct Header with 6 elements"},
      {R"(["d","i","u","s","t","v","x"])", "trailing characters"},
      {"null", "invalid type: null, expected struct Header"},
      {"{" + full + "} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_content<Header>(c.text);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 can match only at the start, so this is a prefix test; whatever the
      // message says after the prefix is left uncompared.
      EXPECT_EQ(r.error().display().rfind(c.error_prefix, 0), 0u) << r.error().display();
    }
  }
}

// ---- requests

TEST(Commands, ContentOfEveryRequestKind) {
  // The two leading flags are output and raw, and the last one is unique. The two requests use
  // opposite values for each flag, so a flag written under the wrong name or with a fixed value
  // shows up in the expected text.
  command::History tail{false, true, history::Tail{10}, false};
  command::History range{true, false, history::Range{-1, 2, 5}, true};
  const std::vector<std::pair<Command, std::string>> cases = {
      {command::KernelInfo{}, "{}"},
      {command::Interrupt{}, "{}"},
      {command::Execute{"1+1", false, true, {}, true, false},
       R"({"code":"1+1","silent":false,"store_history":true,"user_expressions":{},"allow_stdin":true,"stop_on_error":false})"},
      {command::Execute{"print(\"a\")\n\u00e9", true, false, {{"x", "1"}}, false, true},
       R"({"code":"print(\"a\")\n)" "\u00e9" R"(","silent":true,"store_history":false,"user_expressions":{"x":"1"},"allow_stdin":false,"stop_on_error":true})"},
      {command::Inspect{"len", 3, DetailLevel::One}, R"({"code":"len","cursor_pos":3,"detail_level":1})"},
      {command::Complete{"import o", 8}, R"({"code":"import o","cursor_pos":8})"},
      {tail,
       R"({"hist_access_type":"tail","n":10,"output":false,"pattern":null,"raw":true,"session":null,"start":null,"stop":null,"unique":false})"},
      {range,
       R"({"hist_access_type":"range","n":null,"output":true,"pattern":null,"raw":false,"session":-1,"start":2,"stop":5,"unique":true})"},
      {command::IsComplete{"for"}, R"({"code":"for"})"},
      {command::Shutdown{false}, R"({"restart":false})"},
      {command::CommInfo{}, "{}"},
      {command::CommInfo{"t"}, R"({"target_name":"t"})"},
  };
  for (const auto& [command, content] : cases) {
    SCOPED_TRACE(debug(command));
    EXPECT_EQ(content_json(command), content);
  }
}

TEST(Commands, IntoWireFillsHeaderAndEmptyParts) {
  auto wire = into_wire(command::KernelInfo{}, Signer("k"), "");
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->parent_header, "{}");
  EXPECT_EQ(wire->metadata, "{}");
  // The header is read back instead of compared as text, since its date is not known in advance.
  const auto header = *read_content<Header>(wire->header);
  EXPECT_EQ(header.msg_type, "kernel_info_request");
  EXPECT_EQ(header.msg_id, "");
  auto interrupt = into_wire(command::Interrupt{}, Signer("k"), "m-1");
  EXPECT_EQ(read_content<Header>(interrupt->header)->msg_type, "interrupt_request");
  EXPECT_EQ(read_content<Header>(interrupt->header)->msg_id, "m-1");
  EXPECT_EQ(debug(Command{command::Complete{"import o", 8}}), "Complete { code: \"import o\", cursor_pos: 8 }");
}

// ---- content readers and writers

template <class C>
std::string reread(const std::string& text) {
  // Reading and writing back in one step shows both what the reader accepts and what it keeps.
  // Failures become text with the "error: " prefix, so both outcomes fit the table's single
  // expected column.
  auto r = read_content<C>(text);
  if (!r) return "error: " + r.error().display();
  return veltrane::json::to_string(*r);
}

TEST(Contents, ReadAndWrittenBack) {
  struct Case {
    // A plain function pointer lets one table hold instantiations of reread for different content
    // types.
    std::string (*run)(const std::string&);
    std::string text;
    std::string expected;  // the written form, or "error: " and the message's start
  };
  // An optional member that is absent or null is written as null, while an empty payload array
  // stays []. Unknown members are dropped. A repeated record field is an error, but inside
  // free-form JSON the last duplicate wins, so {"k":1,"k":2} becomes {"k":2}, and keys come back
  // sorted. The array form needs every element: six of seven for ExecuteReplyContent is a length
  // error. Metadata accepts any object, or an empty array, and is written as {}.
  const std::vector<Case> cases = {
      // shell replies
      {reread<ExecuteReplyContent>, R"({"status":"ok","execution_count":1})",
       R"({"status":"ok","execution_count":1,"payload":null,"user_expressions":null,"ename":null,"evalue":null,"traceback":null})"},
      {reread<ExecuteReplyContent>, R"({"status":"error","execution_count":-2,"ename":null,"payload":[]})",
       R"({"status":"error","execution_count":-2,"payload":[],"user_expressions":null,"ename":null,"evalue":null,"traceback":null})"},
      {reread<ExecuteReplyContent>, R"(["abort",3,null,null,null,null,["t"]])",
       R"({"status":"abort","execution_count":3,"payload":null,"user_expressions":null,"ename":null,"evalue":null,"traceback":["t"]})"},
      {reread<ExecuteReplyContent>, R"(["ok",3,null,null,null,null])",
       "error: invalid length 6, expected struct ExecuteReplyContent with 7 elements"},
      {reread<ExecuteReplyContent>, R"({"status":"Ok","execution_count":1})",
       "error: unknown variant `Ok`, expected one of `ok`, `error`, `abort`"},
      {reread<ExecuteReplyContent>, R"({"status":null,"execution_count":1})", "error: expected value"},
      {reread<ExecuteReplyContent>, R"({"status":"ok","status":"ok","execution_count":1})",
       "error: duplicate field `status`"},
      {reread<ExecuteReplyContent>, R"({"status":"ok","execution_count":1.0})", "error: invalid type: floating point"},
      {reread<ExecuteReplyContent>, R"({"status":"ok","execution_count":1} x)", "error: trailing characters"},
      {reread<ShutdownContent>, R"({"status":"ok"})", "error: missing field `restart`"},
      {reread<ShutdownContent>, "{}", "error: missing field `status`"},
      {reread<CompleteContent>, R"({"status":"ok","matches":[],"cursor_start":-1,"cursor_end":0,"metadata":{}})",
       "error: invalid value: integer `-1`"},
      {reread<CommInfoContent>, R"({"status":"ok","comms":{"a":{"target_name":1}}})", "error: invalid type: integer"},
      {reread<HistoryContent>, R"({"status":"ok","history":[[1,2,{"b":1,"a":[null]}]],"extra":{"x":1}})",
       R"({"status":"ok","history":[[1,2,{"a":[null],"b":1}]]})"},
      {reread<InspectContent>, R"({"status":"ok","found":true,"data":{"k":1,"k":2},"metadata":{}})",
       R"({"status":"ok","found":true,"data":{"k":2},"metadata":{}})"},
      // kernel information
      {reread<HelpLink>, R"({"text":"t","url":"u","more":3})", R"({"text":"t","url":"u"})"},
      {reread<HelpLink>, R"({"text":"t"})", "error: missing field `url`"},
      {reread<LanguageInfo>,
       R"({"name":"n","version":"v","mimetype":"m","file_extension":"f","pygments_lexer":"p","nbconvert_exporter":"e"})",
       "error: missing field `codemirror_mode`"},
      {reread<KernelInfoContent>,
       R"({"status":"ok","protocol_version":"5.3","implementation":"i","implementation_version":"1","language_info":{"name":"n","version":"v","mimetype":"m","file_extension":"f","pygments_lexer":"p","codemirror_mode":{"version":3,"name":"ipython"},"nbconvert_exporter":"e"},"Banner":"b"})",
       "error: missing field `banner`"},
      {reread<KernelInfoContent>,
       R"(["ok","5.3","i","1",["n","v","m","f","p",null,"e"],"b",null])", "error: invalid type: null, expected a sequence"},
      {reread<KernelInfoContent>,
       R"(["ok","5.3","i","1",["n","v","m","f","p",{"z":1,"a":2},"e"],"b",[]])",
       R"({"status":"ok","protocol_version":"5.3","implementation":"i","implementation_version":"1","language_info":{"name":"n","version":"v","mimetype":"m","file_extension":"f","pygments_lexer":"p","codemirror_mode":{"a":2,"z":1},"nbconvert_exporter":"e"},"banner":"b","help_links":[]})"},
      // IOPub contents
      {reread<StatusContent>, R"({"execution_state":"busy"})", R"({"execution_state":"busy"})"},
      {reread<StatusContent>, R"({"execution_state":{"idle":null}})", R"({"execution_state":"idle"})"},
      {reread<StatusContent>, R"({"execution_state":"Busy"})",
       "error: unknown variant `Busy`, expected one of `busy`, `idle`, `starting`"},
      {reread<StreamContent>, R"({"name":"stdin","text":""})",
       "error: unknown variant `stdin`, expected `stdout` or `stderr`"},
      {reread<ExecuteInputContent>, R"({"code":"x","execution_count":null})", "error: invalid type: null, expected i64"},
      {reread<ExecuteInputContent>, R"({"code":"x","execution_count":-1})", R"({"code":"x","execution_count":-1})"},
      {reread<ExecuteResultContent>, R"({"execution_count":1,"data":{"text/plain":"1","application/json":{}},"metadata":{}})",
       "error: invalid type: map, expected a string"},
      {reread<ClearOutputContent>, R"({"wait":1})", "error: invalid type: integer `1`, expected a boolean"},
      {reread<ClearOutputContent>, R"({"wait":"yes"})", "error: invalid type: string"},
      {reread<DisplayDataContent>, R"({"data":{},"metadata":{}})", "error: missing field `transient`"},
      {reread<DisplayDataContent>, R"({"data":{"b":1,"a":{"d":1,"c":2}},"metadata":{},"transient":null})",
       R"({"data":{"a":{"c":2,"d":1},"b":1},"metadata":{},"transient":null})"},
      {reread<ErrorContent>, R"({"ename":"E","evalue":"v","traceback":[],"x":1})",
       R"({"ename":"E","evalue":"v","traceback":[]})"},
      {reread<Metadata>, R"({"a":{"deep":[1]}})", "{}"},
      {reread<Metadata>, "[]", "{}"},
      {reread<Metadata>, "[1]", "error: trailing characters"},
      {reread<Metadata>, "null", "error: invalid type: null, expected struct Metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = c.run(c.text);
    // Errors are matched by their beginning only, while a successful result must equal the
    // expected text in full.
    if (c.expected.rfind("error: ", 0) == 0)
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

TEST(Contents, IsCompleteStatus) {
  // A status without data is written as a bare string, and incomplete as an object holding its
  // indent. An empty indent is valid; a missing one and a non-text one such as 4 share the same
  // error. The status "error" is refused as unknown, and an absent status has its own message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"status":"complete"})", R"("complete")"},
      {R"({"status":"incomplete","indent":"    "})", R"({"incomplete":"    "})"},
      {R"({"status":"incomplete","indent":""})", R"({"incomplete":""})"},
      {R"({"status":"invalid"})", R"("invalid")"},
      {R"({"status":"unknown"})", R"("unknown")"},
      {R"({"status":"incomplete"})", "error: response indent value empty"},
      {R"({"status":"incomplete","indent":4})", "error: response indent value empty"},
      {R"({"status":"error"})", "error: unknown is_complete_reply status"},
      {R"({"indent":""})", "error: is_complete_reply without a text status"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto r = read_is_complete(text);
    const std::string got = r ? write_is_complete(*r) : "error: " + r.error().display();
    EXPECT_EQ(got.rfind(expected, 0), 0u) << got;
  }
}

// ---- decoding whole messages

std::string header_json(const std::string& msg_type) {
  // The type is spliced in without escaping, so it must be plain text. The members stand in the
  // order the header is written in, which lets the same string serve as input and as expected
  // output.
  return R"({"date":"d","msg_id":"m","username":"u","session":"s","msg_type":")" + msg_type +
         R"(","version":"5.3"})";
}

Decoded decode_parts(const std::string& header, const std::string& parent, const std::string& metadata,
                     const std::string& content) {
  // Building the WireMessage directly skips from_raw_response and its signature check, so a test
  // can put any bytes into any part.
  return into_response(WireMessage{header, parent, metadata, content, Signer("k")});
}

TEST(Responses, DecodingRulesAndJsonForm) {
  const std::string parent = header_json("execute_request");
  // An unhandled type gives no response; its content is not read, the rest is.
  auto comm = decode_parts(header_json("comm_open"), parent, "{}", "not json");
  // No error, yet no response either: the outer result holds a value and the optional inside it is
  // empty. The content here is not JSON, so reading it would have failed.
  ASSERT_TRUE(comm);
  EXPECT_FALSE(*comm);
  // Message types are matched case-sensitively, so "Status" counts as an unhandled type.
  EXPECT_FALSE(*decode_parts(header_json("Status"), parent, "{}", "{}"));
  // A parent header {} fails, even for a type that is not decoded.
  EXPECT_EQ(error_text(decode_parts(header_json("comm_msg"), "{}", "{}", "{}")).rfind("missing field `date`", 0), 0u);
  // Parts must be UTF-8.
  EXPECT_EQ(error_text(decode_parts(header_json("status"), parent, "{}", "{\"x\":\"\xff\"}")),
            "invalid utf-8 sequence of 1 bytes from index 6");
  // The opening {"x":" takes bytes 0 to 5, so the fault is at index 6. Here e2 82 starts a
  // three-byte character that the input cuts off, which is reported as incomplete, whereas the ff
  // above can never begin a character and is invalid.
  EXPECT_EQ(error_text(decode_parts(header_json("status"), parent, "{}", "{\"x\":\"\xe2\x82")),
            "incomplete utf-8 byte sequence from index 6");
  // Metadata is read, never forwarded.
  EXPECT_EQ(error_text(decode_parts(header_json("status"), parent, "null", "{}")).rfind("invalid type: null", 0), 0u);
  // Both the metadata member a and the unknown content member x must be gone from the written
  // form, while the two headers come back unchanged.
  auto status = decode_parts(header_json("status"), parent, R"({"a":1})", R"({"execution_state":"idle","x":[1]})");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(to_json_text(**status),
            R"({"IoPub":{"type":"Status","header":)" + header_json("status") + R"(,"parent_header":)" + parent +
                R"(,"metadata":{},"content":{"execution_state":"idle"}}})");
  // The two display kinds share their content and differ in "type".
  const std::string display = R"({"data":{},"metadata":{},"transient":{}})";
  // Identical content goes through both calls, so only the header's msg_type can decide the
  // variant.
  EXPECT_EQ(to_json(**decode_parts(header_json("update_display_data"), parent, "{}", display))["IoPub"]["type"],
            "UpdateDisplayData");
  EXPECT_EQ(to_json(**decode_parts(header_json("display_data"), parent, "{}", display))["IoPub"]["type"],
            "DisplayData");
  // A reply that lacks a member fails with its record's message.
  EXPECT_EQ(error_text(decode_parts(header_json("shutdown_reply"), parent, "{}", R"({"status":"ok"})")).rfind(
                "missing field `restart`", 0),
            0u);
  // Parts are decoded in order, header, parent header, metadata, content,
  // each read before the next is decoded: the first part at fault answers.
  struct Malformed {
    const char* what;
    std::string header, parent, metadata, content;
    std::string error;  // the start of the answer
  };
  // Valid JSON in shape but not UTF-8: the bad byte is at index 6, the position the expected
  // messages name.
  const std::string bad = "{\"x\":\"\xff\"}";
  // All rows but the last also carry a fault in a later part, so the answer shows which part was
  // reached first. In the first row c3 announces a two-byte character but a quote follows, hence
  // one invalid byte at index 2. The last row shows that a type that is not decoded still has its
  // content checked for UTF-8, though not parsed as JSON.
  const Malformed malformed[] = {
      {"header not UTF-8", "{\"\xc3\"}", "{}", bad, bad, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"header lacks a field, parent not UTF-8", R"({"date":"d"})", bad, bad, bad, "missing field `msg_id`"},
      {"parent lacks a field, metadata not UTF-8", header_json("status"), "{}", bad, bad, "missing field `date`"},
      {"parent not UTF-8, metadata not JSON", header_json("status"), bad, "null", "{}",
       "invalid utf-8 sequence of 1 bytes from index 6"},
      {"metadata not an object, content not UTF-8", header_json("status"), parent, "null", bad, "invalid type: null"},
      {"content not UTF-8 in a type not decoded", header_json("comm_msg"), parent, "{}", bad,
       "invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.what);
    const std::string got = error_text(decode_parts(m.header, m.parent, m.metadata, m.content));
    EXPECT_EQ(got.rfind(m.error, 0), 0u) << got;
  }
  // The relay's payloads.
  EXPECT_EQ(item_payload(Decoded(std::optional<Response>())), (nlohmann::ordered_json{{"Ok", nullptr}}));
  // An error is relayed as its message under "Err", while a message that is not decoded is "Ok"
  // with null, so the receiver can tell the two apart.
  EXPECT_EQ(item_payload(Decoded(veltrane::Error::generic("bad"))), (nlohmann::ordered_json{{"Err", "bad"}}));
}

}  // namespace
}  // namespace jupyter_client

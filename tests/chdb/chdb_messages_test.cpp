// The engine worker's line messages: exact JSON forms, and which lines a
// reader takes or skips.
#include <gtest/gtest.h>

#include <algorithm>

#include "chdb_lib/lib.hpp"

namespace chdb_lib {
namespace {

// Round-trips worker messages through the writers and readers of lib.hpp, then does the same for
// query output that is written and read in parts. Small messages go through to_json and a parse
// function and are compared as text. Streamed output goes from to_json_pieces or OutputReplyWriter
// into one line, output_reply_id recognises that line, and a reader starts at kOutputReplyStart.
// OutputBytesReader takes number lists with read and then gives its outcome. OutputFramesReader
// needs next until ended, then read_rest, then outcome. The tests share no state besides this id,
// which is lower case because readers return ids that way.
const char kId[] = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

TEST(ChdbMessages, RequestsAreWrittenCompactInFieldOrder) {
  // The first three entries build up the optional fields: in_chunks and chunk_format are left out
  // of the text while unset, not written as null or false. Terminate has no fields and is written
  // as a bare string, whereas the others are an object with one key naming the variant.
  const struct {
    ChdbWorkerRequestData data;
    const char* json;
  } cases[] = {
      {request::QueryReturn{"SELECT \"a\"\n", "JSON", true},
       R"({"QueryReturn":{"query":"SELECT \"a\"\n","format":"JSON","multiquery":true}})"},
      {request::QueryReturn{"SELECT 1", "JSONCompactStrings", true, true},
       R"({"QueryReturn":{"query":"SELECT 1","format":"JSONCompactStrings","multiquery":true,"in_chunks":true}})"},
      {request::QueryReturn{"SELECT 1", "JSONCompactStrings", true, true, "TSVWithNamesAndTypes"},
       R"({"QueryReturn":{"query":"SELECT 1","format":"JSONCompactStrings","multiquery":true,"in_chunks":true,)"
       R"("chunk_format":"TSVWithNamesAndTypes"}})"},
      {request::QueryToFile{"/x.parquet", "SELECT 1", "Parquet", false},
       R"({"QueryToFile":{"outfile":"/x.parquet","query":"SELECT 1","format":"Parquet","multiquery":false}})"},
      {request::SetNamedCollections{"<clickhouse/>"}, R"({"SetNamedCollections":{"named_collections_xml":"<clickhouse/>"}})"},
      {request::Terminate{}, R"("Terminate")"},
      {request::Cancel{kId}, R"({"Cancel":{"id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff"}})"},
  };
  // Reading the line back and writing it again covers the reader without comparing structures: the
  // variant index shows that the same kind of request came back, and the equal text shows that its
  // fields did.
  for (const auto& c : cases) {
    const ChdbWorkerRequest req{kId, c.data};
    const std::string line = to_json(req);
    EXPECT_EQ(line, std::string(R"({"id":")") + kId + R"(","data":)" + c.json + "}");
    auto back = parse_request(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->data.index(), c.data.index());
    EXPECT_EQ(to_json(*back), line);
  }
}

TEST(ChdbMessages, ResponsesAreWrittenCompactInFieldOrder) {
  const struct {
    // An Error here becomes the outer Err, while a failed start is an Ok reply whose WorkerStarted
    // holds an Err of its own. Output bytes are written as decimal numbers, so 0xC3 appears as
    // 195. Empty output is [] and no output is null, and the two must stay distinct.
    std::variant<ChdbWorkerResponseData, Error> data;
    const char* json;
  } cases[] = {
      {ChdbWorkerResponseData{response::WorkerStarted{}}, R"({"Ok":{"WorkerStarted":{"Ok":null}}})"},
      {ChdbWorkerResponseData{response::WorkerStarted{Error::generic("no")}},
       R"({"Ok":{"WorkerStarted":{"Err":{"GenericError":"no"}}}})"},
      {ChdbWorkerResponseData{response::QueryReturn{Bytes{0, 10, 255, 0xC3}}}, R"({"Ok":{"QueryReturn":[0,10,255,195]}})"},
      {ChdbWorkerResponseData{response::QueryReturn{Bytes{}}}, R"({"Ok":{"QueryReturn":[]}})"},
      {ChdbWorkerResponseData{response::QueryReturn{std::nullopt}}, R"({"Ok":{"QueryReturn":null}})"},
      {ChdbWorkerResponseData{response::QueryToFile{1}}, R"({"Ok":{"QueryToFile":1}})"},
      {ChdbWorkerResponseData{response::QueryToFile{std::nullopt}}, R"({"Ok":{"QueryToFile":null}})"},
      {ChdbWorkerResponseData{response::SetNamedCollectionsSuccess{}}, R"({"Ok":"SetNamedCollectionsSuccess"})"},
      {ChdbWorkerResponseData{response::TerminateSuccess{}}, R"({"Ok":"TerminateSuccess"})"},
      {ChdbWorkerResponseData{response::CancelResponse{}}, R"({"Ok":"CancelResponse"})"},
      {Error::generic("Unexpected error while running query."),
       R"({"Err":{"GenericError":"Unexpected error while running query."}})"},
  };
  for (const auto& c : cases) {
    const ChdbWorkerResponse resp{kId, c.data};
    const std::string line = to_json(resp);
    EXPECT_EQ(line, std::string(R"({"id":")") + kId + R"(","data":)" + c.json + "}");
    auto back = parse_response(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(to_json(*back), line);
  }
}

TEST(ChdbMessages, ReadersTakeOrSkipLines) {
  const std::string id = std::string("\"") + kId + "\"";
  // Accepted lines show what a reader tolerates: any field order, unknown fields, surrounding
  // blanks, a trailing carriage return, an upper case id. Refused ones show the limits: a known
  // field may not be missing, repeated or of another type, data names exactly one variant, and
  // nothing but blanks may follow the closing brace.
  const struct {
    std::string line;
    bool taken;
  } cases[] = {
      {R"({"id":)" + id + R"(,"data":"Terminate"})", true},
      {R"({"id":)" + id + R"(,"data":"Terminate"})" + "\r", true},
      {R"({"data":"Terminate","id":)" + id + R"(,"extra":[1,{"x":2}]})", true},
      {R"(  {"id":)" + id + R"(,"data":"Terminate"}  )", true},
      {R"({"id":"6F9619FF-8B86-4D11-B42D-00C04FC964FF","data":"Terminate"})", true},
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":{"query":"q","format":"f","multiquery":true,"x":1}}})", true},
      {"[" + id + R"(,"Terminate"])", true},  // records also read from their array form
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":["q","f",true]}})", true},
      {"", false},
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":{"query":"q","format":"f"}}})", false},  // missing field
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":{"query":"q","format":"f","multiquery":1}}})", false},
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":{"query":"q","query":"r","format":"f","multiquery":true}}})",
       false},  // repeated field
      {R"({"id":)" + id + R"(,"id":)" + id + R"(,"data":"Terminate"})", false},
      {R"({"id":)" + id + R"(,"data":"Cancel"})", false},  // data variant as bare name
      {R"({"id":)" + id + R"(,"data":"Nope"})", false},
      {R"({"id":)" + id + R"(,"data":{"Terminate":null,"Cancel":{"id":)" + id + "}}}", false},
      {R"({"id":"6f9619ff8b864d11b42d00c04fc964ff","data":"Terminate"})", false},
      {R"({"id":)" + id + R"(,"data":"Terminate"} x)", false},
      {R"({"id":)" + id + R"(,"data":"Terminate"}{})", false},
      {std::string(R"({"id":)") + id + R"(,"data":{"SetNamedCollections":{"named_collections_xml":")" + "\xff" +
           R"("}}})",
       false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_request(c.line).ok(), c.taken) << c.line;
  }
  // The reader lowers the id's case, so an id sent in capitals compares equal to the same id kept
  // in lower case.
  auto upper = parse_request(R"({"id":"6F9619FF-8B86-4D11-B42D-00C04FC964FF","data":"Terminate"})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->id, kId);
}

TEST(ChdbMessages, RefusedLinesCarryTheReadersText) {
  const std::string id = std::string("\"") + kId + "\"";
  // Columns count from 1 and point at the character where the reader gave up. The text up to and
  // including "data": is 52 characters, so the unknown "Nope" with its quotes ends at 58. The
  // repeated "query" starts after 80 characters and ends at 87. The missing field is noticed at
  // the brace that closes the inner object, column 93.
  const struct {
    std::string line;
    const char* text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":{"query":"q","format":"f"}}})", "missing field `multiquery` at line 1 column 93"},
      {R"({"id":)" + id + R"(,"data":{"QueryReturn":{"query":"q","query":"r","format":"f","multiquery":true}}})",
       "duplicate field `query` at line 1 column 87"},
      {R"({"id":)" + id + R"(,"data":"Cancel"})", "invalid type: unit variant, expected struct variant at line 1 column 61"},
      {R"({"id":)" + id + R"(,"data":"Nope"})",
       "unknown variant `Nope`, expected one of `QueryReturn`, `QueryToFile`, `SetNamedCollections`, `Terminate`, "
       "`Cancel` at line 1 column 58"},
      {R"({"id":"6f9619ff8b864d11b42d00c04fc964ff","data":"Terminate"})",
       "invalid value: string \"6f9619ff8b864d11b42d00c04fc964ff\", expected a hyphenated UUID at line 1 column 40"},
      {R"({"id":)" + id + R"(,"data":"Terminate"} x)", "trailing characters at line 1 column 66"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().display(), c.text) << c.line;
  }
}

TEST(ChdbMessages, ResponseReaderRefusesBadBytes) {
  // Each text breaks the rule that output is an array of integers from 0 to 255: too large,
  // negative, a fraction, a string, and an object in place of the array.
  for (const char* bytes : {"[256]", "[-1]", "[1.5]", "[\"1\"]", "{}"}) {
    const std::string line = std::string(R"({"id":")") + kId + R"(","data":{"Ok":{"QueryReturn":)" + bytes + "}}}";
    EXPECT_FALSE(parse_response(line)) << bytes;
  }
  // The opening bracket is character 74, so 1 is at 75, the comma at 76 and 256 ends at 79, the
  // column reported.
  auto r = parse_response(std::string(R"({"id":")") + kId + R"(","data":{"Ok":{"QueryReturn":[1,256]}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid value: integer `256`, expected u8 at line 1 column 79");
  // The written value is a signed 8-bit integer, whose largest value is 127, so 128 is the first
  // one refused.
  EXPECT_FALSE(parse_response(std::string(R"({"id":")") + kId + R"(","data":{"Ok":{"QueryToFile":128}}})"));
}

TEST(ChdbMessages, RequestIdsAreRandomLowerCaseV4) {
  const std::string a = new_request_id();
  const std::string b = new_request_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the UUID
  // version.
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(parse_request_id(a), a);
}

// A large output written in pieces is the same line as the whole message,
// and a reader that takes the bytes as they come, split anywhere, gets them
// back unchanged; anything else where the bytes belong is refused.
TEST(ChdbMessages, OutputInPiecesReadsBackAsItArrives) {
  Bytes output;
  // 7919 is odd, so any 256 consecutive values of i give each byte value once, and numbers of one,
  // two and three digits all occur. The product reaches 2,375,692,081, which fits uint32_t but
  // would overflow a signed 32-bit int.
  for (uint32_t i = 0; i < 300'000; ++i) output.push_back(static_cast<uint8_t>(i * 7919 % 256));
  for (const Bytes& bytes : {output, Bytes{0}, Bytes{}}) {
    const ChdbWorkerResponse reply{kId, ChdbWorkerResponseData(response::QueryReturn{bytes})};
    std::string line;
    to_json_pieces(reply, [&](std::string_view piece) {
      line += piece;
      return true;
    });
    // Compared whole, not printed: the texts run to megabytes.
    const std::string whole = to_json(reply);
    ASSERT_TRUE(line == whole) << "differs from character "
                               << std::mismatch(line.begin(), line.end(), whole.begin(), whole.end()).first - line.begin();
    ASSERT_EQ(output_reply_id(line), std::optional<std::string>(kId));
    // A step of 1 cuts inside numbers, so 195 arrives as 1, 9 and 5 and the reader must carry a
    // half-read number from call to call. The larger step gives long pieces with cuts at arbitrary
    // places. The reader appends to back, which is therefore not cleared between calls.
    for (const size_t step : {size_t{1}, size_t{4093}}) {
      OutputBytesReader reader;
      std::string back;
      for (size_t at = kOutputReplyStart; at < line.size(); at += step) {
        ASSERT_TRUE(reader.read(std::string_view(line).substr(at, step), back));
      }
      // The outcome has two layers: the outer result tells whether the line was well formed and
      // complete, the inner optional holds the query's own error. Success with an empty optional
      // means that the output ended normally.
      const auto outcome = reader.outcome();
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, std::nullopt);
      EXPECT_TRUE(back == std::string(bytes.begin(), bytes.end()));
    }
  }
  // A reply without output holds null where the byte list would start, so it is not recognised as
  // an output reply.
  EXPECT_FALSE(output_reply_id(to_json(ChdbWorkerResponse{kId, ChdbWorkerResponseData(response::QueryReturn{})})));
  // These texts stand where the list's first number would. Besides bad numbers and commas, they
  // cover endings: a brace too few, text after the end, a list that is never closed, an Err whose
  // two outer braces are missing, and an error kind that is not known.
  for (const char* bad : {"256]}}}", "01]}}}", "1,,2]}}}", "1]}}", "1]}}}x", "-1]}}}", ",1]}}}", "1,2",
                          "1]},\"Err\":{\"GenericError\":\"x\"}", "1]},\"Err\":{\"Other\":\"x\"}}}"}) {
    OutputBytesReader reader;
    std::string back;
    auto read = reader.read(bad, back);
    // A refusal may come from read itself or, for text that merely stops early such as 1,2, not
    // until outcome. The check fails only if the text passes as complete output without an error.
    EXPECT_FALSE(read && reader.outcome() && !*reader.outcome()) << bad;
  }
}

// A query that fails once some of its output is out gets one reply line, in
// either output form: its output so far, then its error, read as that error
// (never as a result, by a reader of whole lines neither); with nothing out
// yet, the plain error reply.
TEST(ChdbMessages, AFailureAfterSomeOutputEndsTheSameLine) {
  const Error why = Error::generic("Code: 395. \"throwIf\" \\ failed\n}}");
  for (const bool chunks : {false, true}) {
    // The explicit length of 6 keeps the NUL and the byte after it, where a plain C string would
    // end at the NUL. The line feed inside the output shows that a reader of frames must go by
    // sizes, not by line ends.
    for (const std::string_view sent : {std::string_view("a\tb\n\0\xff", 6), std::string_view()}) {
      SCOPED_TRACE(std::string(chunks ? "frames, " : "bytes, ") + std::to_string(sent.size()) + " bytes out");
      std::string line;
      OutputReplyWriter writer(kId, [&](std::string_view piece) {
        line += piece;
        return true;
      }, chunks);
      // In frames the six bytes take 10 characters: the size 6 and a line feed, the bytes
      // themselves, then 0 and a line feed as the end mark. The search below skips these, 4 plus
      // the output's length, so that it looks at the error text alone, where line feeds must be
      // escaped.
      if (!sent.empty()) ASSERT_TRUE(writer.bytes(sent));
      ASSERT_TRUE(writer.fail(why));
      // No line feed after the frames: the line is the caller's to end.
      EXPECT_EQ(line.find('\n', kOutputReplyStart + (chunks ? 4 + sent.size() : 0)), std::string::npos);
      const auto whole = parse_response(line);
      if (sent.empty()) {
        ASSERT_TRUE(whole);
        EXPECT_EQ(std::get<Error>(whole->data), why);
        continue;
      }
      // The line now holds both Ok and Err under data, which the whole-line reader refuses, so
      // partial output cannot pass for a result.
      EXPECT_FALSE(whole);
      ASSERT_EQ(output_reply_id(line), std::optional<std::string>(kId));
      std::string back;
      // Starts as an error, so the check after the branches cannot pass unless one of them sets
      // the outcome.
      veltrane::Result<std::optional<Error>> outcome = veltrane::Error::generic("not read");
      if (chunks) {
        OutputFramesReader frames;
        size_t at = kOutputReplyStart;
        // next reports how many characters it used, size lines included, and that is what moves
        // the position, not the number of output bytes. Once the end mark is read, the rest is
        // JSON again and belongs to read_rest.
        while (at < line.size() && !frames.ended()) {
          auto next = frames.next(std::string_view(line).substr(at));
          ASSERT_TRUE(next);
          back.append(next->bytes);
          at += next->used;
        }
        ASSERT_TRUE(frames.read_rest(std::string_view(line).substr(at)));
        outcome = frames.outcome();
      } else {
        OutputBytesReader reader;
        ASSERT_TRUE(reader.read(std::string_view(line).substr(kOutputReplyStart), back));
        outcome = reader.outcome();
      }
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, std::optional<Error>(why));
      EXPECT_EQ(back, sent);
    }
  }
}

// A QueryChunks reply: the output as raw frames, read back whole however
// the line is split, and its end told apart: closed, or the error of a
// query that failed partway. Anything else where the frames belong is
// refused.
TEST(ChdbMessages, ChunksGoAsFramesOfRawBytes) {
  std::string output;
  for (int i = 0; i < 5000; ++i) output += static_cast<char>(i * 7919 % 256);
  struct Reply {
    std::vector<std::string_view> chunks;
    bool close;  // else failed
  };
  // A string_view, because substr on it yields views into output. On the std::string it would make
  // temporaries, and the chunks below would be left dangling.
  const std::string_view all = output;
  // The first reply has chunks of 1, 2000 and 2999 bytes, so sizes of one and of four digits
  // occur. The second closes without any output and must still read as a reply in frames.
  const Reply replies[] = {
      {{all.substr(0, 1), all.substr(1, 2000), all.substr(2001)}, true},
      {{}, true},
      {{all.substr(0, 10)}, false},
  };
  for (const auto& r : replies) {
    std::string line;
    OutputReplyWriter writer(kId, [&](std::string_view piece) {
      line += piece;
      return true;
    }, true);
    std::string sent;
    for (auto chunk : r.chunks) {
      ASSERT_TRUE(writer.bytes(chunk));
      sent += chunk;
    }
    ASSERT_TRUE(r.close ? writer.close() : writer.fail(Error::generic("stopped")));
    ASSERT_EQ(output_reply_id(line), std::optional<std::string>(kId));
    EXPECT_TRUE(output_reply_in_chunks(line));
    // A step of 1 hands over the size 2000 digit by digit, 7 cuts through sizes and data alike,
    // and 100000 exceeds the whole line. A call may use less than it was given, so the next slice
    // starts at the first unused character.
    for (const size_t step : {size_t{1}, size_t{7}, size_t{100000}}) {
      OutputFramesReader frames;
      std::string back;
      size_t at = kOutputReplyStart;
      while (at < line.size() && !frames.ended()) {
        auto next = frames.next(std::string_view(line).substr(at, step));
        ASSERT_TRUE(next);
        back.append(next->bytes);
        at += next->used;
      }
      // The rest of the line, up to the line feed the caller ends it with.
      ASSERT_TRUE(frames.read_rest(std::string_view(line).substr(at)));
      const auto outcome = frames.outcome();
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, r.close ? std::nullopt : std::optional<Error>(Error::generic("stopped")));
      EXPECT_TRUE(back == sent);
    }
  }
  // A number list also begins with a digit, but its first number is followed by a comma, where a
  // frame's size is followed by a line feed. Bytes(100, 1) needs the parentheses: in braces it
  // would be the two bytes 100 and 1.
  EXPECT_FALSE(output_reply_in_chunks(to_json(ChdbWorkerResponse{kId, ChdbWorkerResponseData(response::QueryReturn{
                                                                          Bytes(100, 1)})})));
  // A size must be plain decimal digits without a leading zero or a sign. The last one would fit
  // an unsigned 64-bit integer and is refused all the same.
  for (const char* bad : {"01\nx", "\n", "x\n", "-1\n", "12345678901234567890\n"}) {
    OutputFramesReader frames;
    std::string_view text = bad;
    bool refused = false;
    // Ends only if each accepted call uses at least one character, since the text shrinks by just
    // what was used.
    while (!text.empty() && !refused) {
      auto next = frames.next(text);
      refused = !next;
      if (next) text.remove_prefix(next->used);
    }
    EXPECT_TRUE(refused) << bad;
  }
  // After the end mark the line must close exactly with ]}}} or carry a complete error. These stop
  // short, run on, or break off inside the Err member.
  for (const char* rest : {"]}}", "]}}}x", "x", "", "]},\"Err\":"}) {
    OutputFramesReader frames;
    ASSERT_TRUE(frames.next("0\n"));
    auto read = frames.read_rest(rest);
    EXPECT_FALSE(read && frames.outcome()) << rest;
  }
}

}  // namespace
}  // namespace chdb_lib

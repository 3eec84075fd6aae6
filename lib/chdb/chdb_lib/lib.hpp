// The engine worker's messages, shared by `kestrun` (reads requests, writes
// replies) and the application's `ChdbClient` (the other way round). One JSON
// object per line, compact, keys in declaration order; enumerations are
// externally tagged (a data variant is a one-key object, a unit variant its
// bare name). Lines are read by the core's strict JSON reader: unknown keys
// are skipped, a missing, repeated or mistyped field refuses the line with
// the reader's text (" at line L column C"). Request ids are UUID v4 texts,
// written in lower case, read in either case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chdb_lib/engine_api.hpp"
#include "chdb_lib/error.hpp"
#include "core/result.hpp"

namespace chdb_lib {

namespace request {
struct QueryReturn {
  std::string query;
  std::string format;
  bool multiquery = true;
  // The output may come as the engine's successive chunks, each a whole
  // output of its part of the rows in `format` (a JSON document each, for
  // instance), for a reader that takes them so. Absent: one whole output.
  std::optional<bool> in_chunks;
  // With `in_chunks`: a format the reader also takes, in which a streamed
  // select's output may come instead (see QueryChunks). Absent: `format`.
  std::optional<std::string> chunk_format;
};
struct QueryToFile {
  std::string outfile;
  std::string query;
  std::string format;
  bool multiquery = true;
};
struct SetNamedCollections {
  std::string named_collections_xml;
};
struct Terminate {};
struct Cancel {
  std::string id;  // the request to be cancelled
};
}  // namespace request

using ChdbWorkerRequestData = std::variant<request::QueryReturn, request::QueryToFile, request::SetNamedCollections,
                                           request::Terminate, request::Cancel>;

struct ChdbWorkerRequest {
  std::string id;
  ChdbWorkerRequestData data;
};

namespace response {
struct WorkerStarted {
  std::optional<Error> error;  // nullopt: the engine is connected
};
struct QueryReturn {
  std::optional<Bytes> output;  // nullopt: the engine gave no result
};
struct QueryToFile {
  std::optional<int8_t> written;  // 1 when the file was written
};
struct SetNamedCollectionsSuccess {};
struct TerminateSuccess {};
struct CancelResponse {};
}  // namespace response

using ChdbWorkerResponseData =
    std::variant<response::WorkerStarted, response::QueryReturn, response::QueryToFile,
                 response::SetNamedCollectionsSuccess, response::TerminateSuccess, response::CancelResponse>;

struct ChdbWorkerResponse {
  std::string id;
  std::variant<ChdbWorkerResponseData, Error> data;
};

// The error of a query that a Cancel stopped partway when it may have
// written rows (it is not only a read): the engine keeps what a stopped
// statement wrote to some tables, so "cancelled" would read as "nothing
// happened". A stopped read is answered otherwise ("The query was
// cancelled.").
inline constexpr const char* kStoppedAfterWriting =
    "The statement was stopped when cancelled, but may have written part of its rows";

// A fresh random (version 4) id, lower-case hyphenated.
std::string new_request_id();
// The lower-case form of a hyphenated UUID in either case, or nullopt.
std::optional<std::string> parse_request_id(std::string_view text);

// Compact JSON, no line feed.
std::string to_json(const ChdbWorkerRequest& request);
std::string to_json(const ChdbWorkerResponse& response);

// One line without its line feed (a trailing CR counts as white space); a
// GenericError with the reader's text for a line that is not exactly one
// message of the type.
veltrane::Result<ChdbWorkerRequest> parse_request(std::string_view line);
// The id of a request line that `parse_request` refused, when the line is a
// JSON object whose "id" is a valid request id: such a line still gets a reply.
std::optional<std::string> request_id_of(std::string_view line);
veltrane::Result<ChdbWorkerResponse> parse_response(std::string_view line);

// A reply in pieces, for output too large to build as one text: the same
// compact JSON as `to_json`, handed to `emit` in order. `emit` gives false to
// stop early.
void to_json_pieces(const ChdbWorkerResponse& response, const std::function<bool(std::string_view)>& emit);

// A QueryReturn reply with output, written as the output is formed: the same
// compact JSON as `to_json`, handed to `emit` in pieces of about 64 KiB.
// Nothing is emitted before the first bytes, `close` or `fail`. A query that
// fails once some of its output is out still gets this one reply: `fail`
// ends it with the error (see OutputReplyEnd).
class OutputReplyWriter {
 public:
  // `chunks`: a streamed select's output in the request's chunk format, as
  // one document (the QueryChunks reply), instead of a QueryReturn.
  OutputReplyWriter(std::string id, std::function<bool(std::string_view)> emit, bool chunks = false);
  // The next output bytes; false once `emit` has refused a piece.
  bool bytes(std::string_view output);
  // The rest of the reply, the output closed; false as above.
  bool close();
  // The reply ends with `why` in place of a result: the plain error reply
  // when nothing has been emitted yet, else the output written so far
  // closed, then the error. False as above.
  bool fail(const Error& why);

 private:
  bool flush();
  std::string id_;
  std::function<bool(std::string_view)> emit_;
  bool chunks_;
  std::string piece_;
  bool opened_ = false;
  bool first_ = true;
  bool refused_ = false;
};

// How a reply line starts when it carries a query's output in compact form:
// {"id":ID,"data":{"Ok":{"QueryReturn":[ . A reader that sees this start can
// take the output bytes as they arrive with `OutputBytesReader` instead of
// holding the line. A streamed select whose request named a chunk format
// may be answered {"id":ID,"data":{"Ok":{"QueryChunks":[ instead: its
// output in that format, the chunks' repeated header left out after the
// first so that it reads as one document, as frames of raw bytes, each its
// size in decimal and a line feed, then that many bytes; a frame of size 0
// ends them, and the reply's end follows (see OutputReplyEnd). Raw bytes,
// as the engine gave them: spelled as numbers they took four times the space
// and most of both sides' time. It only ever comes so, never as a short
// reply.
inline constexpr size_t kOutputReplyStart = 74;
// The request id of a line that starts either way (the first
// kOutputReplyStart bytes are looked at), else nullopt.
std::optional<std::string> output_reply_id(std::string_view line_start);
// Whether such a line is a QueryChunks reply.
bool output_reply_in_chunks(std::string_view line_start);

// What follows an output reply's output (its array's or its frames' "]"),
// up to the line's end: "}}}" when the query ended well, so that the line
// reads as its QueryReturn; "},\"Err\":ERROR}}" when it failed once some of
// its output was out: the line is then that error's reply, and reads as no
// result at all, since "Ok" and "Err" both stand in its "data".
class OutputReplyEnd {
 public:
  // The next text of the end; a GenericError for text that is no end.
  veltrane::Result<void> read(std::string_view text);
  // At the line's end: none for a query that ended well, else its error; a
  // GenericError for an end that is missing or unfinished.
  veltrane::Result<std::optional<Error>> outcome() const;

  // The end of a failed query's reply, after its output.
  static std::string failure(const Error& why);

 private:
  std::string text_;
};

// The rest of such a line after its start: decimal byte values, then the
// reply's end up to the line's end.
class OutputBytesReader {
 public:
  // Appends the bytes decoded from `text` to `out`; a GenericError for text
  // that does not belong there.
  veltrane::Result<void> read(std::string_view text, std::string& out);
  // At the line's end: as OutputReplyEnd::outcome; an output that did not
  // close is a GenericError.
  veltrane::Result<std::optional<Error>> outcome() const;

 private:
  enum class State { Value, Number, AfterValue, End };
  State state_ = State::Value;
  bool first_ = true;
  unsigned value_ = 0;
  int digits_ = 0;
  OutputReplyEnd end_;
};

// The rest of a QueryChunks line after its start: its frames, then the
// close or the line's end.
class OutputFramesReader {
 public:
  struct Step {
    size_t used = 0;         // of the text given
    std::string_view bytes;  // output bytes among them (a part of a frame's)
  };
  // The next step through the frames at the start of `text`; a
  // GenericError for text that is no frame.
  veltrane::Result<Step> next(std::string_view text);
  // The frame of size 0 has been read: the rest of the line follows.
  bool ended() const { return ended_; }
  // That rest, in pieces up to the line's end (without it): "]" and the
  // reply's end; a GenericError for anything else.
  veltrane::Result<void> read_rest(std::string_view text);
  // At the line's end: as OutputReplyEnd::outcome; frames that did not end
  // are a GenericError.
  veltrane::Result<std::optional<Error>> outcome() const;

 private:
  std::string size_;   // the size line being read
  uint64_t left_ = 0;  // bytes of the frame still to come
  bool ended_ = false;
  bool closed_ = false;  // the "]" after the frames has come
  OutputReplyEnd end_;
};

}  // namespace chdb_lib

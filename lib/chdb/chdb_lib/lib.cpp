#include "chdb_lib/lib.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json/json.hpp"
#include "core/json/uuid.hpp"

namespace chdb_lib {

namespace json = veltrane::json;

namespace {

// A request id on the line: hyphenated UUID text, either case on reading,
// kept in lower case.
struct WireId {
  std::string text;
};

}  // namespace

namespace request {
// Older lines have no "in_chunks", and a plain query writes none.
constexpr auto json_record(QueryReturn*) {
  using namespace veltrane::json;
  return record<QueryReturn>("QueryReturn", field("query", &QueryReturn::query),
                             field("format", &QueryReturn::format), field("multiquery", &QueryReturn::multiquery),
                             field("in_chunks", &QueryReturn::in_chunks).with_default().skip_if_none(),
                             field("chunk_format", &QueryReturn::chunk_format).with_default().skip_if_none());
}
VELTRANE_JSON_RECORD(QueryToFile, outfile, query, format, multiquery)
VELTRANE_JSON_RECORD(SetNamedCollections, named_collections_xml)
}  // namespace request

namespace {

struct WireCancel {
  WireId id;
};
VELTRANE_JSON_RECORD(WireCancel, id)

struct WireRequestData {
  std::variant<request::QueryReturn, request::QueryToFile, request::SetNamedCollections, request::Terminate,
               WireCancel>
      value;
};
constexpr auto json_union(WireRequestData*) {
  return json::external_union<WireRequestData>(
      "ChdbWorkerRequestData", &WireRequestData::value, json::struct_variant("QueryReturn"),
      json::struct_variant("QueryToFile"), json::struct_variant("SetNamedCollections"),
      json::unit_variant("Terminate"), json::struct_variant("Cancel"));
}

struct WireRequest {
  WireId id;
  WireRequestData data;
};
VELTRANE_JSON_RECORD(WireRequest, id, data)

struct WireError {
  std::variant<std::string> value;
};
constexpr auto json_union(WireError*) {
  return json::external_union<WireError>("Error", &WireError::value, json::newtype_variant("GenericError"));
}

using WireStarted = json::OkOrErr<std::monostate, WireError>;

struct WireResponseData {
  std::variant<WireStarted, std::optional<Bytes>, std::optional<int8_t>, response::SetNamedCollectionsSuccess,
               response::TerminateSuccess, response::CancelResponse>
      value;
};
constexpr auto json_union(WireResponseData*) {
  return json::external_union<WireResponseData>(
      "ChdbWorkerResponseData", &WireResponseData::value, json::newtype_variant("WorkerStarted"),
      json::newtype_variant("QueryReturn"), json::newtype_variant("QueryToFile"),
      json::unit_variant("SetNamedCollectionsSuccess"), json::unit_variant("TerminateSuccess"),
      json::unit_variant("CancelResponse"));
}

struct WireResponse {
  WireId id;
  json::OkOrErr<WireResponseData, WireError> data;
};
VELTRANE_JSON_RECORD(WireResponse, id, data)

WireError wire_error(const Error& e) { return WireError{e.message()}; }
Error from_wire(const WireError& e) { return Error::generic(std::get<0>(e.value)); }

}  // namespace
}  // namespace chdb_lib

template <>
struct veltrane::json::Codec<chdb_lib::WireId> {
  template <class Src> static void read(Src& src, chdb_lib::WireId& out) {
    src.deserialize_str(
        [&](std::string_view s) {
          auto id = chdb_lib::parse_request_id(s);
          if (!id) throw ReadFailure(msg::invalid_value(Unexpected::str_of(s), "a hyphenated UUID"));
          out.text = std::move(*id);
        },
        "a UUID string");
  }
  static void write(Writer& w, const chdb_lib::WireId& v) { w.string(v.text); }
};

namespace chdb_lib {

std::string new_request_id() { return veltrane::Uuid::new_v4().to_string(); }

std::optional<std::string> parse_request_id(std::string_view text) {
  // The core reader also takes other spellings; ids go only hyphenated.
  veltrane::Uuid id;
  std::string reason;
  if (text.size() != 36 || !veltrane::Uuid::try_parse(text, id, reason)) return std::nullopt;
  return id.to_string();
}

std::string to_json(const ChdbWorkerRequest& request) {
  WireRequest wire{WireId{request.id}, {}};
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, request::Cancel>) {
          wire.data.value = WireCancel{WireId{d.id}};
        } else {
          wire.data.value = d;
        }
      },
      request.data);
  return json::to_string(wire);
}

std::string to_json(const ChdbWorkerResponse& response) {
  WireResponse wire{WireId{response.id}, {}};
  if (const auto* e = std::get_if<Error>(&response.data)) {
    wire.data.value.emplace<1>(wire_error(*e));
    return json::to_string(wire);
  }
  auto& out = wire.data.value.emplace<0>().value;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, response::WorkerStarted>) {
          WireStarted started;
          if (d.error) started.value.emplace<1>(wire_error(*d.error));
          out = std::move(started);
        } else if constexpr (std::is_same_v<T, response::QueryReturn>) {
          out = d.output;
        } else if constexpr (std::is_same_v<T, response::QueryToFile>) {
          out = d.written;
        } else {
          out = d;
        }
      },
      std::get<ChdbWorkerResponseData>(response.data));
  return json::to_string(wire);
}

veltrane::Result<ChdbWorkerRequest> parse_request(std::string_view line) {
  auto wire = json::from_str<WireRequest>(line);
  if (!wire) return wire.error();
  ChdbWorkerRequest out{std::move(wire->id.text), {}};
  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, WireCancel>) {
          out.data = request::Cancel{std::move(d.id.text)};
        } else {
          out.data = std::move(d);
        }
      },
      wire->data.value);
  return out;
}

std::optional<std::string> request_id_of(std::string_view line) {
  // The line was refused, perhaps for a byte, an escape or a number anywhere
  // in it: only the top-level "id" member has to read. Nesting is counted,
  // not recursed into.
  const auto skip_space = [&](size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    return i;
  };
  // The index just past the string that opens at `i`, or npos.
  const auto string_end = [&](size_t i) {
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  };
  size_t i = skip_space(0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  size_t depth = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      const size_t end = string_end(i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view text = line.substr(i + 1, end - i - 2);
      i = skip_space(end);
      if (depth != 1 || i >= line.size() || line[i] != ':') continue;
      if (text != "id") continue;
      i = skip_space(i + 1);
      if (i >= line.size() || line[i] != '"') return std::nullopt;
      const size_t value_end = string_end(i);
      if (value_end == std::string_view::npos) return std::nullopt;
      return parse_request_id(line.substr(i + 1, value_end - i - 2));
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::nullopt;
    }
    ++i;
  }
  return std::nullopt;
}

veltrane::Result<ChdbWorkerResponse> parse_response(std::string_view line) {
  auto wire = json::from_str<WireResponse>(line);
  if (!wire) return wire.error();
  ChdbWorkerResponse out{std::move(wire->id.text), Error::generic("")};
  if (!wire->data.is_ok()) {
    out.data = from_wire(wire->data.err());
    return out;
  }
  ChdbWorkerResponseData data;
  auto& value = std::get<0>(wire->data.value).value;
  switch (value.index()) {
    case 0: {
      const auto& started = std::get<0>(value);
      data = response::WorkerStarted{started.is_ok() ? std::nullopt : std::optional<Error>(from_wire(started.err()))};
      break;
    }
    case 1: data = response::QueryReturn{std::move(std::get<1>(value))}; break;
    case 2: data = response::QueryToFile{std::get<2>(value)}; break;
    case 3: data = response::SetNamedCollectionsSuccess{}; break;
    case 4: data = response::TerminateSuccess{}; break;
    default: data = response::CancelResponse{}; break;
  }
  out.data = std::move(data);
  return out;
}

namespace {

constexpr std::string_view kOutputOpen = ",\"data\":{\"Ok\":{\"QueryReturn\":[";
constexpr std::string_view kChunksOpen = ",\"data\":{\"Ok\":{\"QueryChunks\":[";
static_assert(kChunksOpen.size() == kOutputOpen.size());
constexpr std::string_view kFramesEnd = "0\n";
// After the output's "]": the reply closed, or its error.
constexpr std::string_view kEndOk = "}}}";
constexpr std::string_view kEndErrOpen = "},\"Err\":";
constexpr std::string_view kEndErrClose = "}}";
constexpr size_t kPieceBytes = 64 * 1024;
constexpr std::string_view kIdOpen = "{\"id\":\"";
static_assert(kOutputReplyStart == kIdOpen.size() + 36 + 1 + kOutputOpen.size());

const std::optional<Bytes>* output_of(const ChdbWorkerResponse& response) {
  const auto* data = std::get_if<ChdbWorkerResponseData>(&response.data);
  if (data == nullptr) return nullptr;
  const auto* q = std::get_if<response::QueryReturn>(data);
  return q ? &q->output : nullptr;
}

}  // namespace

namespace {

// One byte value written as the output's text: a comma and its decimal
// digits, padded to four characters so that each is one fixed-size copy.
struct SpelledByte {
  char text[4];
  uint8_t size;
};

constexpr std::array<SpelledByte, 256> spelled_bytes() {
  std::array<SpelledByte, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    SpelledByte& s = table[v];
    s.text[0] = ',';
    s.size = 1;
    if (v >= 100) s.text[s.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) s.text[s.size++] = static_cast<char>('0' + v / 10 % 10);
    s.text[s.size++] = static_cast<char>('0' + v % 10);
  }
  return table;
}

constexpr std::array<SpelledByte, 256> kSpelledBytes = spelled_bytes();

// The value of "N," at `p` (N of one to three digits, no leading zero, at
// most 255) and the characters it takes, or 0 characters when the text
// there is anything else. Four characters must be readable at `p`.
inline size_t whole_value(const char* p, unsigned& value) {
  const unsigned d0 = static_cast<unsigned char>(p[0]) - '0';
  if (d0 > 9) return 0;
  if (p[1] == ',') {
    value = d0;
    return 2;
  }
  const unsigned d1 = static_cast<unsigned char>(p[1]) - '0';
  if (d0 == 0 || d1 > 9) return 0;
  if (p[2] == ',') {
    value = d0 * 10 + d1;
    return 3;
  }
  const unsigned d2 = static_cast<unsigned char>(p[2]) - '0';
  if (d2 > 9 || p[3] != ',') return 0;
  value = d0 * 100 + d1 * 10 + d2;
  return value > 255 ? 0 : 4;
}

}  // namespace

void to_json_pieces(const ChdbWorkerResponse& response, const std::function<bool(std::string_view)>& emit) {
  const auto* output = output_of(response);
  if (output == nullptr || !*output || (*output)->empty()) {
    emit(to_json(response));
    return;
  }
  OutputReplyWriter writer(response.id, emit);
  if (writer.bytes(std::string_view(reinterpret_cast<const char*>((*output)->data()), (*output)->size()))) {
    writer.close();
  }
}

OutputReplyWriter::OutputReplyWriter(std::string id, std::function<bool(std::string_view)> emit, bool chunks)
    : id_(std::move(id)), emit_(std::move(emit)), chunks_(chunks) {}

bool OutputReplyWriter::flush() {
  if (!refused_ && !emit_(piece_)) refused_ = true;
  piece_.clear();
  return !refused_;
}

bool OutputReplyWriter::bytes(std::string_view output) {
  if (refused_) return false;
  if (!opened_) {
    opened_ = true;
    piece_ = "{\"id\":" + json::to_string(WireId{id_});
    piece_ += chunks_ ? kChunksOpen : kOutputOpen;
    piece_.reserve(kPieceBytes + 8);
  }
  if (chunks_) {
    // A frame: its size, then the bytes as they are, passed on unspelled.
    if (output.empty()) return true;
    piece_ += std::to_string(output.size());
    piece_.push_back('\n');
    if (!flush()) return false;
    if (!emit_(output)) refused_ = true;
    return !refused_;
  }
  // Spelled straight into the piece, at most four characters a byte, a
  // stretch of bytes at a time up to the piece's size.
  size_t at = 0;
  while (at < output.size()) {
    const size_t room = piece_.size() < kPieceBytes ? (kPieceBytes - piece_.size()) / 4 + 1 : 1;
    const size_t n = std::min(room, output.size() - at);
    const size_t used = piece_.size();
    piece_.resize(used + 4 * n);
    char* w = piece_.data() + used;
    const char* const w0 = w;
    for (size_t i = 0; i < n; ++i) {
      const SpelledByte& s = kSpelledBytes[static_cast<uint8_t>(output[at + i])];
      std::memcpy(w, s.text, 4);
      w += s.size;
    }
    // The array's first value has no comma before it.
    if (first_ && n != 0) {
      std::memmove(piece_.data() + used, w0 + 1, static_cast<size_t>(w - w0 - 1));
      --w;
      first_ = false;
    }
    piece_.resize(static_cast<size_t>(w - piece_.data()));
    at += n;
    if (piece_.size() >= kPieceBytes && !flush()) return false;
  }
  return true;
}

bool OutputReplyWriter::close() {
  if (!bytes({})) return false;
  if (chunks_) piece_ += kFramesEnd;
  piece_ += ']';
  piece_ += kEndOk;
  return flush();
}

bool OutputReplyWriter::fail(const Error& why) {
  if (refused_) return false;
  if (!opened_) {
    piece_ = to_json(ChdbWorkerResponse{id_, why});
    return flush();
  }
  if (chunks_) piece_ += kFramesEnd;
  piece_ += ']';
  piece_ += OutputReplyEnd::failure(why);
  return flush();
}

namespace {

veltrane::Error ends_early() { return veltrane::Error::generic("Unexpected reply from chdb: the output ends early"); }

std::string_view without_trailing_space(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  return t;
}

// Whether `t` and `whole` agree as far as the shorter goes.
bool agree(std::string_view t, std::string_view whole) {
  const size_t n = std::min(t.size(), whole.size());
  return t.substr(0, n) == whole.substr(0, n);
}

}  // namespace

std::string OutputReplyEnd::failure(const Error& why) {
  std::string end(kEndErrOpen);
  end += json::to_string(wire_error(why));
  end += kEndErrClose;
  return end;
}

veltrane::Result<void> OutputReplyEnd::read(std::string_view text) {
  text_.append(text);
  const std::string_view t = without_trailing_space(text_);
  if ((t.size() <= kEndOk.size() && agree(t, kEndOk)) || agree(t, kEndErrOpen)) return veltrane::ok();
  return veltrane::Error::generic("Unexpected reply from chdb: a malformed end of the output");
}

veltrane::Result<std::optional<Error>> OutputReplyEnd::outcome() const {
  const std::string_view t = without_trailing_space(text_);
  if (t == kEndOk) return std::optional<Error>();
  if (t.size() < kEndErrOpen.size() + kEndErrClose.size() || t.substr(0, kEndErrOpen.size()) != kEndErrOpen ||
      t.substr(t.size() - kEndErrClose.size()) != kEndErrClose) {
    return ends_early();
  }
  auto why = json::from_str<WireError>(
      t.substr(kEndErrOpen.size(), t.size() - kEndErrOpen.size() - kEndErrClose.size()));
  if (!why) return veltrane::Error::generic("Unexpected reply from chdb: a malformed error after the output");
  return std::optional<Error>(from_wire(*why));
}

std::optional<std::string> output_reply_id(std::string_view line_start) {
  if (line_start.size() < kOutputReplyStart || line_start.substr(0, kIdOpen.size()) != kIdOpen) return std::nullopt;
  if (line_start[kIdOpen.size() + 36] != '"') return std::nullopt;
  const std::string_view open = line_start.substr(kIdOpen.size() + 37, kOutputOpen.size());
  if (open != kOutputOpen && open != kChunksOpen) return std::nullopt;
  return parse_request_id(line_start.substr(kIdOpen.size(), 36));
}

bool output_reply_in_chunks(std::string_view line_start) {
  return line_start.size() >= kOutputReplyStart &&
         line_start.substr(kIdOpen.size() + 37, kChunksOpen.size()) == kChunksOpen;
}

veltrane::Result<void> OutputBytesReader::read(std::string_view text, std::string& out) {
  // Every byte takes at least two characters ("N,") and one may be pending
  // from the last text: the decoded bytes fit in half the text and one more,
  // written through a pointer and the rest cut off at the end.
  const size_t kept = out.size();
  out.resize(kept + text.size() / 2 + 1);
  char* w = out.data() + kept;
  const auto refuse = [&] {
    out.resize(static_cast<size_t>(w - out.data()));
    return veltrane::Error::generic("Unexpected reply from chdb: malformed output bytes");
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (state_ == State::End) {
      out.resize(static_cast<size_t>(w - out.data()));
      return end_.read(std::string_view(p, static_cast<size_t>(end - p)));
    }
    // Most of the text is "N,": taken whole here, everything else one
    // character at a time below.
    if (state_ == State::Value) {
      unsigned v = 0;
      const char* const fast_start = p;
      while (end - p >= 4) {
        const size_t n = whole_value(p, v);
        if (n == 0) break;
        *w++ = static_cast<char>(v);
        p += n;
      }
      if (p != fast_start) first_ = false;
      if (p == end) break;
    }
    const char c = *p++;
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    switch (state_) {
      case State::Number:
        if (c >= '0' && c <= '9') {
          // No leading zeros, nothing above 255.
          if (value_ == 0 || ++digits_ > 3) return refuse();
          value_ = value_ * 10 + static_cast<unsigned>(c - '0');
          if (value_ > 255) return refuse();
          continue;
        }
        *w++ = static_cast<char>(value_);
        state_ = State::AfterValue;
        [[fallthrough]];
      case State::AfterValue:
        if (space) continue;
        if (c == ',') {
          state_ = State::Value;
        } else if (c == ']') {
          state_ = State::End;
        } else {
          return refuse();
        }
        continue;
      case State::Value:
        if (space) continue;
        if (c >= '0' && c <= '9') {
          state_ = State::Number;
          value_ = static_cast<unsigned>(c - '0');
          digits_ = 1;
          first_ = false;
          continue;
        }
        // Only an empty array may close before its first value.
        if (c == ']' && first_) {
          state_ = State::End;
          continue;
        }
        return refuse();
      case State::End:
        break;  // taken at the loop's top
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return veltrane::ok();
}

veltrane::Result<std::optional<Error>> OutputBytesReader::outcome() const {
  if (state_ != State::End) return ends_early();
  return end_.outcome();
}

veltrane::Result<OutputFramesReader::Step> OutputFramesReader::next(std::string_view text) {
  const auto refuse = [] { return veltrane::Error::generic("Unexpected reply from chdb: malformed output frames"); };
  if (ended_) return refuse();
  if (left_ > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, text.size()));
    left_ -= n;
    return Step{n, text.substr(0, n)};
  }
  size_t used = 0;
  while (used < text.size()) {
    const char c = text[used++];
    if (c == '\n') {
      // No leading zeros: a size has one spelling.
      if (size_.empty() || (size_[0] == '0' && size_.size() > 1)) return refuse();
      left_ = std::stoull(size_);
      size_.clear();
      ended_ = left_ == 0;
      return Step{used, {}};
    }
    if (c < '0' || c > '9' || size_.size() >= 19) return refuse();
    size_.push_back(c);
  }
  return Step{used, {}};
}

veltrane::Result<void> OutputFramesReader::read_rest(std::string_view text) {
  if (!ended_) return veltrane::Error::generic("Unexpected reply from chdb: malformed output frames");
  if (!closed_) {
    if (text.empty()) return veltrane::ok();
    if (text[0] != ']') return veltrane::Error::generic("Unexpected reply from chdb: malformed output frames");
    closed_ = true;
    text.remove_prefix(1);
  }
  return end_.read(text);
}

veltrane::Result<std::optional<Error>> OutputFramesReader::outcome() const {
  if (!closed_) return ends_early();
  return end_.outcome();
}

}  // namespace chdb_lib


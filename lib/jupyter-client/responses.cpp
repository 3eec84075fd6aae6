/*
 * Decodes the parts of a received message into a typed Response and writes responses back out as
 * JSON or diagnostic text. into_response checks and reads header, parent header and metadata, then
 * looks the header's msg_type up in two tables; the position found there selects the variant
 * alternative whose content type is read. The same positions lead back to a name when a response
 * is written. A message of unknown type is a success without a value, while a malformed part is an
 * error.
 */
#include "jupyter-client/responses.hpp"

#include <array>
#include <functional>
#include <string_view>

#include "core/debug_string.hpp"
#include "core/json/reader.hpp"
#include "core/json/write.hpp"
#include "core/log/logger.hpp"

namespace jupyter_client {

namespace {

using veltrane::Error;
using veltrane::Result;
using veltrane::json::Writer;

constexpr const char* kWireTarget = "jupyter_client::wire";

// Position i here builds alternative i of ShellResponse, and kShellNames gives the name for the
// same i. All three must keep one order, or a reply would be read as the wrong kind.
constexpr std::array<const char*, 8> kShellTypes = {"kernel_info_reply", "execute_reply",     "inspect_reply",
                                                    "complete_reply",    "history_reply",     "is_complete_reply",
                                                    "shutdown_reply",    "comm_info_reply"};
constexpr std::array<const char*, 8> kShellNames = {"KernelInfo", "Execute",    "Inspect",  "Complete",
                                                    "History",    "IsComplete", "Shutdown", "CommInfo"};
// The same pairing for IoPubResponse: position 2, "stream", builds alternative 2 and is named
// "Stream".
constexpr std::array<const char*, 8> kIopubTypes = {"status", "execute_input", "stream",       "execute_result",
                                                    "error",  "clear_output",  "display_data", "update_display_data"};
constexpr std::array<const char*, 8> kIopubNames = {"Status", "ExecuteInput", "Stream",      "ExecuteResult",
                                                    "Error",  "ClearOutput",  "DisplayData", "UpdateDisplayData"};

// Reads the content as the type Alt asks for, then fills in the message. The content is read
// first, so a failure returns its error before a message is put together.
template <class Alt>
Result<Alt> build(Header header, Header parent, Metadata metadata, std::string_view content) {
  using C = typename Alt::content_type;
  // is_complete replies have their own reader because the status word decides which alternative
  // they become; the other contents go through the general record reader.
  Result<C> read = [&]() -> Result<C> {
    if constexpr (std::is_same_v<C, IsCompleteStatus>)
      return read_is_complete(content);
    else
      return read_content<C>(content);
  }();
  if (!read) return read.error();
  Alt alt;
  alt.header = std::move(header);
  alt.parent_header = std::move(parent);
  alt.metadata = metadata;
  alt.content = std::move(*read);
  return alt;
}

template <class Var, size_t I = 0>
Result<Var> build_variant(size_t index, Header header, Header parent, Metadata metadata, std::string_view content) {
  // Ends the recursion. It is reached when index has no alternative, for instance if a table were
  // longer than its variant.
  if constexpr (I == std::variant_size_v<Var>) {
    return Error::generic("unreachable message kind");
  } else {
    if (index != I) return build_variant<Var, I + 1>(index, std::move(header), std::move(parent), metadata, content);
    using Alt = std::variant_alternative_t<I, Var>;
    auto built = build<Alt>(std::move(header), std::move(parent), metadata, content);
    if (!built) return built.error();
    // Chosen by position and not by type, so the alternative matches the index even if two were
    // convertible into each other.
    return Var(std::in_place_index<I>, std::move(*built));
  }
}

// Exact, case-sensitive comparison; no match gives nullopt, which sends the caller on to the next
// table.
template <size_t N>
std::optional<size_t> index_of(const std::array<const char*, N>& types, const std::string& msg_type) {
  for (size_t i = 0; i < N; ++i)
    if (msg_type == types[i]) return i;
  return std::nullopt;
}

// Adds members to an object the caller has already opened and will close.
template <class Alt>
void write_message(Writer& w, const Alt& m) {
  w.key("header");
  veltrane::json::write(w, m.header);
  w.key("parent_header");
  veltrane::json::write(w, m.parent_header);
  w.key("metadata");
  w.begin_object();
  w.end_object();
  w.key("content");
  // write_is_complete returns finished JSON text, which goes in as it is; writing it as a string
  // would quote it a second time.
  if constexpr (std::is_same_v<typename Alt::content_type, IsCompleteStatus>)
    w.raw(write_is_complete(m.content));
  else
    veltrane::json::write(w, m.content);
}

template <class Alt>
std::string debug_message(const Alt& m) {
  std::string content;
  if constexpr (std::is_same_v<typename Alt::content_type, IsCompleteStatus>)
    content = write_is_complete(m.content);
  else
    content = veltrane::json::to_string(m.content);
  return "{ header: " + debug(m.header) + ", parent_header: " + debug(m.parent_header) +
         ", metadata: Metadata, content: " + content + " }";
}

// Visits twice: first shell or IOPub, then the message kind. Both lambdas name const Header& as
// their result, since a deduced type would be a copy and the returned reference would dangle. The
// reference is valid as long as the response is.
const Header& header_of(const Response& r, bool parent) {
  return std::visit(
      [parent](const auto& inner) -> const Header& {
        return std::visit([parent](const auto& m) -> const Header& { return parent ? m.parent_header : m.header; },
                          inner);
      },
      r.value);
}

}  // namespace

// The body lives in this source file, so other files can link only against the instantiations
// listed below. A new content type that is read from elsewhere needs its own line there.
template <class C>
Result<C> read_content(std::string_view text) {
  return veltrane::json::from_str<C>(text);
}
template Result<ExecuteReplyContent> read_content(std::string_view);
template Result<InspectContent> read_content(std::string_view);
template Result<CompleteContent> read_content(std::string_view);
template Result<HistoryContent> read_content(std::string_view);
template Result<ShutdownContent> read_content(std::string_view);
template Result<CommInfoContent> read_content(std::string_view);
template Result<KernelInfoContent> read_content(std::string_view);
template Result<StatusContent> read_content(std::string_view);
template Result<ExecuteInputContent> read_content(std::string_view);
template Result<StreamContent> read_content(std::string_view);
template Result<ExecuteResultContent> read_content(std::string_view);
template Result<ErrorContent> read_content(std::string_view);
template Result<ClearOutputContent> read_content(std::string_view);
template Result<DisplayDataContent> read_content(std::string_view);
template Result<Metadata> read_content(std::string_view);
template Result<Header> read_content(std::string_view);
template Result<HelpLink> read_content(std::string_view);
template Result<LanguageInfo> read_content(std::string_view);

// Accepts an object with a text status and ignores members it does not need. An "indent" is
// required for "incomplete" alone: {"status":"incomplete","indent":"  "} gives Incomplete with two
// spaces, and the same without indent is an error.
Result<IsCompleteStatus> read_is_complete(std::string_view text) {
  auto value = veltrane::json::parse_value(text);
  if (!value) return value.error();
  // Stays null both for a value that is not an object and for an object without a status, so one
  // test below covers both.
  const nlohmann::json* status = nullptr;
  if (value->is_object()) {
    auto it = value->find("status");
    if (it != value->end()) status = &*it;
  }
  if (!status || !status->is_string())
    return Error::generic("is_complete_reply without a text status");
  const auto& word = status->get_ref<const std::string&>();
  if (word == "complete") return IsCompleteStatus{is_complete::Complete{}};
  if (word == "invalid") return IsCompleteStatus{is_complete::Invalid{}};
  if (word == "unknown") return IsCompleteStatus{is_complete::Unknown{}};
  if (word == "incomplete") {
    auto it = value->find("indent");
    if (it == value->end() || !it->is_string()) return Error::generic("response indent value empty");
    return IsCompleteStatus{is_complete::Incomplete{it->get<std::string>()}};
  }
  return Error::generic("unknown is_complete_reply status " + veltrane::debug_quoted(word));
}

// This form differs from the one read_is_complete takes: a bare word such as "complete", or
// {"incomplete":"  "} with the indent as the value. Its output can't be fed back to that reader.
std::string write_is_complete(const IsCompleteStatus& status) {
  Writer w(false);
  // The cases are positions in IsCompleteStatus. Case 1 must be Incomplete, or std::get would
  // throw.
  switch (status.index()) {
    case 0: w.string("complete"); break;
    case 1:
      w.begin_object();
      w.key("incomplete");
      w.string(std::get<is_complete::Incomplete>(status).indent);
      w.end_object();
      break;
    case 2: w.string("invalid"); break;
    default: w.string("unknown"); break;
  }
  return w.take();
}

// Returns a description of the first bad sequence, or nullopt if the whole text is valid, as an
// empty one is.
std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Width stays 0 for bytes that can't start a character: the continuation bytes 80 to BF, C0
    // and C1, and F5 upwards.
    size_t width = 0;
    // Four lead bytes narrow this range: E0 and F0 raise the lower bound to refuse overlong forms,
    // ED lowers the upper one to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) width = 2;
    else if (b0 == 0xE0) width = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) width = 3;
    else if (b0 == 0xED) width = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) width = 3;
    else if (b0 == 0xF0) width = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) width = 4;
    else if (b0 == 0xF4) width = 4, hi = 0x8F;
    const auto invalid = [&](size_t len) {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    };
    if (width == 0) return invalid(1);
    // The bytes are tested in order, so a wrong byte is reported before a missing one. E2 28 is
    // invalid with length 1, E2 82 28 is invalid with length 2, and E2 82 at the end of the text
    // is incomplete. The index given is that of the lead byte.
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto b = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

// The alternative's position selects the name; the pointer is to static text and outlives the
// response.
const char* Response::type_name() const {
  if (const auto* s = std::get_if<ShellResponse>(&value)) return kShellNames[s->index()];
  return kIopubNames[std::get<IoPubResponse>(value).index()];
}
const Header& Response::header() const { return header_of(*this, false); }
const Header& Response::parent_header() const { return header_of(*this, true); }

Decoded into_response(WireMessage message) {
  // Each part is decoded and read before the next is looked at: the first failure is the answer.
  if (auto bad = utf8_error(message.header)) return Error::generic(*bad);
  auto header = veltrane::json::from_str<Header>(message.header);
  if (!header) return header.error();
  if (auto bad = utf8_error(message.parent_header)) return Error::generic(*bad);
  auto parent = veltrane::json::from_str<Header>(message.parent_header);
  if (!parent) return parent.error();
  if (auto bad = utf8_error(message.metadata)) return Error::generic(*bad);
  auto metadata = veltrane::json::from_str<Metadata>(message.metadata);
  if (!metadata) return metadata.error();
  // Checked before the type is looked up, so bad UTF-8 fails even a message of unknown type. Its
  // JSON is parsed once the type is known; for an unknown type, malformed JSON here goes
  // unnoticed.
  if (auto bad = utf8_error(message.content)) return Error::generic(*bad);

  const std::string msg_type = header->msg_type;
  if (auto i = index_of(kShellTypes, msg_type)) {
    auto shell = build_variant<ShellResponse>(*i, std::move(*header), std::move(*parent), *metadata, message.content);
    if (!shell) return shell.error();
    return std::optional<Response>(Response{std::move(*shell)});
  }
  if (auto i = index_of(kIopubTypes, msg_type)) {
    auto io = build_variant<IoPubResponse>(*i, std::move(*header), std::move(*parent), *metadata, message.content);
    if (!io) return io.error();
    return std::optional<Response>(Response{std::move(*io)});
  }
  // The level is tested first so that the text is not built when nobody logs it. It names the type
  // and leaves the content out.
  if (veltrane::log::enabled(veltrane::log::Level::Debug, kWireTarget))
    veltrane::log::debug(kWireTarget, "unhandled jupyter message type: " + msg_type);
  // An empty optional inside a successful result: the message was well formed but has no type for
  // it here.
  return std::optional<Response>();
}

// Two nested objects, the channel and then the message:
// {"Shell":{"type":"KernelInfo","header":...}}. "type" holds the name from the tables, not the
// msg_type of the wire, which stays in the header.
std::string to_json_text(const Response& response) {
  Writer w(false);
  w.begin_object();
  w.key(response.is_shell() ? "Shell" : "IoPub");
  w.begin_object();
  w.key("type");
  w.string(response.type_name());
  std::visit([&](const auto& inner) { std::visit([&](const auto& m) { write_message(w, m); }, inner); },
             response.value);
  w.end_object();
  w.end_object();
  return w.take();
}

// Parses the written text again, so both forms come from one writer; ordered_json keeps the
// members in the order written.
nlohmann::ordered_json to_json(const Response& response) { return nlohmann::ordered_json::parse(to_json_text(response)); }

// Three outcomes: {"Err": text} for a failed decode, {"Ok": null} for an unknown type, and {"Ok":
// {...}} with the response.
nlohmann::ordered_json item_payload(const Decoded& item) {
  if (!item) return nlohmann::ordered_json{{"Err", item.error().display()}};
  if (!*item) return nlohmann::ordered_json{{"Ok", nullptr}};
  return nlohmann::ordered_json{{"Ok", to_json(**item)}};
}

// Gives, for example, Shell(KernelInfo { header: ... }), with the content as JSON text inside.
std::string debug(const Response& response) {
  std::string inner = std::visit(
      [](const auto& v) { return std::visit([](const auto& m) { return debug_message(m); }, v); }, response.value);
  return std::string(response.is_shell() ? "Shell(" : "IoPub(") + response.type_name() + " " + inner + ")";
}

// Keeps the same three outcomes apart as item_payload: Err(...), Ok(None) and Ok(Some(...)).
std::string debug(const Decoded& decoded) {
  if (!decoded) return "Err(" + decoded.error().debug() + ")";
  if (!*decoded) return "Ok(None)";
  return "Ok(Some(" + debug(**decoded) + "))";
}

}  // namespace jupyter_client

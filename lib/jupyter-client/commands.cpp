/*
 * Turns a Command into the message sent to the kernel, and into a one-line text for diagnostics.
 * into_wire builds the header first, with the type text that msg_type looks up by the command's
 * position in the variant, then adds the content that write_content puts out member by member.
 * write_content and debug visit the variant with one lambda per request kind, so a new kind does
 * not compile until both handle it. Nothing is shared between calls: each works on its arguments
 * alone.
 */
#include "jupyter-client/commands.hpp"

#include "core/debug_string.hpp"
#include "core/json/writer.hpp"
#include "jupyter-client/header.hpp"

namespace jupyter_client {

namespace {

// Merges several lambdas into one callable for std::visit by inheriting from each of them. The
// using line puts their call operators into one overload set; without it a call would be ambiguous
// between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{a, b} deduce its base types from the lambdas, whose types have no name to write
// down.
template <class... F>
Overload(F...) -> Overload<F...>;

using veltrane::json::Writer;

// The braces are written around the visit, not inside it, so the kinds with an empty lambda
// (KernelInfo, Interrupt) still give a valid {}.
void write_content(Writer& w, const Command& command) {
  w.begin_object();
  std::visit(Overload{
                 [&](const command::KernelInfo&) {},
                 [&](const command::Interrupt&) {},
                 [&](const command::Execute& c) {
                   w.key("code"), w.string(c.code);
                   w.key("silent"), w.boolean(c.silent);
                   w.key("store_history"), w.boolean(c.store_history);
                   // A nested object. std::map yields its keys sorted, so equal commands give
                   // equal text whatever the order of insertion; without expressions the member is
                   // still present, as {}.
                   w.key("user_expressions");
                   w.begin_object();
                   for (const auto& [k, v] : c.user_expressions) w.key(k), w.string(v);
                   w.end_object();
                   w.key("allow_stdin"), w.boolean(c.allow_stdin);
                   w.key("stop_on_error"), w.boolean(c.stop_on_error);
                 },
                 [&](const command::Inspect& c) {
                   w.key("code"), w.string(c.code);
                   w.key("cursor_pos"), w.u64(c.cursor_pos);
                   // The level goes out as the number 0 or 1, not as a name.
                   w.key("detail_level"), w.u64(c.detail_level == DetailLevel::One ? 1 : 0);
                 },
                 [&](const command::Complete& c) {
                   w.key("code"), w.string(c.code);
                   w.key("cursor_pos"), w.u64(c.cursor_pos);
                 },
                 [&](const command::History& c) {
                   // get_if gives null for an alternative the variant does not hold, so one of
                   // these pointers is set and the other two are null. Each member below that
                   // belongs to a single access type tests its own pointer.
                   const auto* tail = std::get_if<history::Tail>(&c.hist_access_type);
                   const auto* range = std::get_if<history::Range>(&c.hist_access_type);
                   const auto* search = std::get_if<history::Search>(&c.hist_access_type);
                   // Indexed by the variant's position, so the words must stay in the order of
                   // HistoryAccessType: tail, range, search.
                   static constexpr const char* kAccess[] = {"tail", "range", "search"};
                   // Members in the alphabetical order of their names.
                   w.key("hist_access_type"), w.string(kAccess[c.hist_access_type.index()]);
                   // Members of the other access types are written as null, not left out. Tail{10}
                   // gives hist_access_type "tail" and n 10, with pattern, session, start and stop
                   // null; Range{0, 1, 5} gives session 0, start 1 and stop 5, with n and pattern
                   // null.
                   w.key("n");
                   tail ? w.u64(tail->n) : w.null();
                   w.key("output"), w.boolean(c.output);
                   w.key("pattern");
                   search ? w.string(search->pattern) : w.null();
                   w.key("raw"), w.boolean(c.raw);
                   w.key("session");
                   range ? w.i64(range->session) : w.null();
                   w.key("start");
                   range ? w.u64(range->start) : w.null();
                   w.key("stop");
                   range ? w.u64(range->stop) : w.null();
                   w.key("unique"), w.boolean(c.unique);
                 },
                 [&](const command::IsComplete& c) { w.key("code"), w.string(c.code); },
                 [&](const command::Shutdown& c) { w.key("restart"), w.boolean(c.restart); },
                 [&](const command::CommInfo& c) {
                   // Without a target the member is left out altogether, so the content is {} and
                   // not a null target_name.
                   if (c.target_name) w.key("target_name"), w.string(*c.target_name);
                 },
             },
             command);
  w.end_object();
}

// The nested part of debug for History, for example Tail { n: 10 }. The search pattern is quoted,
// so its end stays visible.
std::string debug_access(const HistoryAccessType& access) {
  return std::visit(Overload{
                        [](const history::Tail& t) { return "Tail { n: " + std::to_string(t.n) + " }"; },
                        [](const history::Range& r) {
                          return "Range { session: " + std::to_string(r.session) +
                                 ", start: " + std::to_string(r.start) + ", stop: " + std::to_string(r.stop) + " }";
                        },
                        [](const history::Search& s) {
                          return "Search { pattern: " + veltrane::debug_quoted(s.pattern) + " }";
                        },
                    },
                    access);
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

// The table follows the order of the Command variant: Execute is alternative 2 and gives
// "execute_request". A kind added or moved in the variant needs the same change here, and the
// compiler does not check it. The result points to static text, so it outlives the command.
const char* msg_type(const Command& command) {
  static constexpr const char* kTypes[] = {"kernel_info_request", "interrupt_request",  "execute_request",
                                           "inspect_request",     "complete_request",   "history_request",
                                           "is_complete_request", "shutdown_request",   "comm_info_request"};
  return kTypes[command.index()];
}

std::string content_json(const Command& command) {
  Writer w(false);
  write_content(w, command);
  return w.take();
}

// Takes its arguments by value so that the id and the signer can be moved on without a copy.
veltrane::Result<WireMessage> into_wire(Command command, Signer signer, std::string msg_id) {
  auto header = Header::make(msg_type(command), std::move(msg_id)).to_bytes();
  // The header is the one step here that reports failure; its error is returned before the content
  // is built.
  if (!header) return header.error();
  return WireMessage{std::move(*header), "{}", "{}", content_json(command), std::move(signer)};
}

// The lambdas spell out std::string because std::visit needs the same result type from each of
// them, and the first two would otherwise return const char*.
std::string debug(const Command& command) {
  using veltrane::debug_quoted;
  return std::visit(
      Overload{
          [](const command::KernelInfo&) -> std::string { return "KernelInfo"; },
          [](const command::Interrupt&) -> std::string { return "Interrupt"; },
          [](const command::Execute& c) -> std::string {
            std::string exprs = "{";
            for (const auto& [k, v] : c.user_expressions) {
              // The opening brace alone has size 1, so a larger size means a pair is already in
              // and a separator is due: {"a": "1", "b": "2"}.
              if (exprs.size() > 1) exprs += ", ";
              exprs += debug_quoted(k) + ": " + debug_quoted(v);
            }
            exprs += "}";
            return "Execute { code: " + debug_quoted(c.code) + ", silent: " + yes_no(c.silent) +
                   ", store_history: " + yes_no(c.store_history) + ", user_expressions: " + exprs +
                   ", allow_stdin: " + yes_no(c.allow_stdin) + ", stop_on_error: " + yes_no(c.stop_on_error) + " }";
          },
          [](const command::Inspect& c) -> std::string {
            return "Inspect { code: " + debug_quoted(c.code) + ", cursor_pos: " + std::to_string(c.cursor_pos) +
                   ", detail_level: " + (c.detail_level == DetailLevel::One ? "One" : "Zero") + " }";
          },
          [](const command::Complete& c) -> std::string {
            return "Complete { code: " + debug_quoted(c.code) + ", cursor_pos: " + std::to_string(c.cursor_pos) +
                   " }";
          },
          [](const command::History& c) -> std::string {
            return "History { output: " + yes_no(c.output) + ", raw: " + yes_no(c.raw) +
                   ", hist_access_type: " + debug_access(c.hist_access_type) + ", unique: " + yes_no(c.unique) +
                   " }";
          },
          [](const command::IsComplete& c) -> std::string {
            return "IsComplete { code: " + debug_quoted(c.code) + " }";
          },
          [](const command::Shutdown& c) -> std::string { return "Shutdown { restart: " + yes_no(c.restart) + " }"; },
          [](const command::CommInfo& c) -> std::string {
            return "CommInfo { target_name: " + veltrane::debug_optional(c.target_name) + " }";
          },
      },
      command);
}

}  // namespace jupyter_client

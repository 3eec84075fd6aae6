/*
 * Turns a named call from the page into a service call and its result into one reply. `dispatch`
 * looks the name up in a fixed table and takes one of three roads: a synchronous function on the
 * caller's thread, a quick attempt there, or a spawned task. Handlers read their arguments through
 * an ArgReader, refuse the call on the first bad one, await the service and shape the result with
 * `answer` or `answer_as`. The roads share the Call record, which must live until its handler has
 * finished, and failures are logged before the reply is handed over.
 */
#include "commands/dispatcher.hpp"

#include <array>

#include "commands/arg_reader.hpp"
#include "core/json/json.hpp"
#include "core/log/failure_log.hpp"
#include "core/log/logger.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/runtime.hpp"
#include "database/connection_secrets.hpp"
#include "db/query_result_internal.hpp"
#include "shell/app_handle.hpp"
#include "sql_sanitize/clickhouse_literal.hpp"
#include "sql_parser/completion_info.hpp"

namespace veltrane::commands {

namespace {

using shell::InvokeOutcome;
using boost::asio::awaitable;

// Name and arguments are owned, since a spawned task runs on after `dispatch` has returned. `app`
// is only a reference, so the AppHandle must outlive the tasks.
struct Call {
  AppHandle& app;
  std::string name;
  nlohmann::json args;
  bool is_bytes;
  Services svc;

  // The reader keeps a view of the name and a reference to the arguments, so it must not outlive
  // this Call.
  ArgReader reader() const { return ArgReader(name, args, is_bytes); }
  // Null when no DbState has been stored; VELTRANE_STATE turns that into a refusal.
  std::shared_ptr<DbState> state() const { return app.state<DbState>(); }
};

// Well-formed bind values (a list of texts and nulls) are moved out of the
// arguments rather than copied, so that a large value is held once; any
// other form is left to the reader, which says what is wrong with it.
bool take_bind_values(Call& c, database::DbRow& out) {
  if (c.is_bytes || !c.args.is_object()) return false;
  const auto it = c.args.find("bindValues");
  if (it == c.args.end() || !it->is_array()) return false;
  // The whole list is checked before anything is moved. A list such as ["a", 5] therefore reaches
  // the reader intact, and the refusal is about the 5 and not about emptied texts.
  for (const auto& value : *it) {
    if (!value.is_string() && !value.is_null()) return false;
  }
  out.clear();
  out.reserve(it->size());
  for (auto& value : *it) {
    if (value.is_null()) {
      // Null becomes an element without a text, so positions are kept: ["a", null, ""] gives three
      // elements, the second null and the third an empty text.
      out.emplace_back();
    } else {
      out.emplace_back(std::move(value.get_ref<std::string&>()));
    }
  }
  // The moved-from list is dropped from the arguments. After a true return the caller must not ask
  // the reader for bindValues, which would now be refused as a missing key.
  c.args.erase(it);
  return true;
}

// For refusals that never reached a service: the text itself is the value, and the failure level
// stays at InvokeOutcome's default.
InvokeOutcome reject(std::string text) { return {false, nlohmann::json(std::move(text))}; }

using Answer = nlohmann::ordered_json;

// Declared records go out in their declaration order, by the record writer.
template <class T>
Answer in_declared_order(const T& record) {
  // The ordered JSON type keeps members as they are inserted, while nlohmann::json would sort them
  // by key.
  return json::to_value<T, Answer>(record);
}

// `answer` picks one of these overloads by the service's result type; a command with a new result
// type needs its own overload here.
Answer to_answer(const std::string& v) { return v; }
Answer to_answer(const std::vector<std::string>& v) { return v; }
Answer to_answer(int32_t v) { return v; }
Answer to_answer(const nlohmann::json& v) { return v; }
Answer to_answer(const nlohmann::ordered_json& v) { return v; }
// No value goes out as JSON null, which keeps it apart from an empty text.
Answer to_answer(const std::optional<std::string>& v) { return v ? Answer(*v) : Answer(); }
Answer to_answer(const python_manager::CommandOutput& v) { return in_declared_order(v); }

// The result must be writable as JSON text (strings must be UTF-8).
InvokeOutcome success(Answer value) {
  // Written out only as a test, with the text thrown away. The dump throws on a string that is not
  // UTF-8, and here that can still become an ordinary refusal instead of an exception while the
  // reply is being sent.
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception& e) {
    return reject(std::string("JSON error: ") + e.what());
  }
  return {true, std::move(value)};
}

template <class T>
InvokeOutcome answer(Result<T> r) {
  if (!r) {
    // The level is read first, because the next line moves the error away.
    const log::Level level = log::failure_level(r.error());
    return {false, into_ipc_error(std::move(r).error()), level};
  }
  // A command without a result value answers null, so the page still gets a reply.
  if constexpr (std::is_void_v<T>) {
    return {true, nullptr};
  } else {
    return success(to_answer(*r));
  }
}

// A work that hands its declared record over as a JSON value (its members
// sorted) is answered with the record read back and written in declaration
// order. A value that is not that record is answered as it is.
template <class Record>
InvokeOutcome answer_as(Result<nlohmann::json> r) {
  // A failed work has no value to read back; `answer` carries its error and level.
  if (!r) return answer(std::move(r));
  Record record{};
  // `read_value` returns an error when it fails, so a true condition means the value is not this
  // record. `r` is still whole at that point and is answered unchanged.
  if (json::read_value(*r, record)) return answer(std::move(r));
  return success(in_declared_order(record));
}

using AsyncFn = awaitable<InvokeOutcome> (*)(Call&);
using SyncFn = InvokeOutcome (*)(Call&);
// Answers on the caller's thread when the call's case is quick, or gives
// none to have the command's task run as usual.
using QuickFn = std::optional<InvokeOutcome> (*)(Call&);

// One of `async_fn` and `sync_fn` is set in each row. `dispatch` tests `sync_fn` first, so
// `quick_fn` matters only in a row with an `async_fn`, which must be there to take over when the
// quick function gives no outcome.
struct Entry {
  std::string_view name;
  AsyncFn async_fn;
  SyncFn sync_fn;
  QuickFn quick_fn = nullptr;
};

// Injects DbState or answers the call with the state-not-managed text.
#define VELTRANE_STATE(var)                                         \
  auto var##_ptr = c.state();                                       \
  if (!var##_ptr) co_return reject(state_not_managed_text(c.name)); \
  DbState var = *var##_ptr

// Has to come after the last read and before the first use of the values: once a read fails, the
// later ones are skipped and their variables keep their initial values. It uses co_return, so the
// synchronous functions write the test out themselves.
#define VELTRANE_DECODED(reader) \
  if ((reader).failed()) co_return reject((reader).failure())

using Str = std::string;

// A long text takes a while to scan: it runs on the blocking pool, so the
// command thread keeps answering meanwhile.
awaitable<InvokeOutcome> get_sql_completion_info(Call& c) {
  Str query, dialect;
  uint64_t line = 0, column = 0;
  auto r = c.reader();
  r.req("query", query).req("dialect", dialect).req("cursorLine", line).req("cursorColumn", column);
  VELTRANE_DECODED(r);
  // The texts are moved into the closure, so the pool thread works on its own data and not on this
  // coroutine's locals.
  auto scan = [query = std::move(query), dialect = std::move(dialect), line, column] {
    return sql_parser::get_completion_info(query, dialect, line, column);
  };
  // Awaited as a named task: a temporary inside the co_await crashed under gcc.
  auto scanning = runtime::blocking(std::move(scan));
  auto info = co_await std::move(scanning);
  co_return success(in_declared_order(info));
}

// clear_result_cache's arguments, read alike on its quick road and by its
// task; the refusal when they do not decode.
std::optional<InvokeOutcome> read_clear_result_cache_args(const Call& c, Str& op, db::QueryResultDir& dir) {
  // Leaves the call unchanged, which matters because the task reads the same arguments again when
  // the quick road gives no outcome.
  auto r = c.reader();
  r.req("operationId", op).req("dir", dir);
  if (r.failed()) return reject(r.failure());
  return std::nullopt;
}

// A console run clears its previous result, a small file: done here, which
// costs less than the trip through the run time; a large one is left to
// the command's task.
std::optional<InvokeOutcome> clear_result_cache_at_once(Call& c) {
  Str op;
  db::QueryResultDir dir{};
  // Bad arguments are answered here already, so no task is started for them.
  if (auto refused = read_clear_result_cache_args(c, op, dir)) return refused;
  auto cleared = c.svc.queries->clear_result_cache_at_once(c.app, op, dir);
  // No value means that nothing was decided here, not that clearing failed; a failure comes as a
  // Result and is answered below.
  if (!cleared) return std::nullopt;
  return answer(std::move(*cleared));
}

// Runs on the caller's thread, where `dispatch` supplies an empty Services: a synchronous function
// must not use `c.svc`.
InvokeOutcome clickhouse_escape_literal(Call& c) {
  Str value;
  auto r = c.reader();
  r.req("value", value);
  if (r.failed()) return reject(r.failure());
  return success(sql_sanitize::clickhouse_literal_str(value));
}

// The size is written out here and again for `kNames`, and both change with a new row. Too many
// rows do not compile, but too few would leave entries with an empty name and no functions. The
// unary plus turns each lambda into the plain function pointer an Entry holds; as the lambdas
// capture nothing, their coroutines depend only on the Call passed in.
const std::array<Entry, 43> kCommands = {{
    // Connection management.
    {"connect", +[](Call& c) -> awaitable<InvokeOutcome> {
       // The state comes before the arguments, so a call that lacks both is refused for the state.
       VELTRANE_STATE(st);
       Str conn_id, op;
       DbConnectDetailsLoad details;
       Opt xml, client;
       auto r = c.reader();
       // The order of the reads decides which argument a refusal names. With both `details` and
       // `operationId` absent, the text is "invalid args `details` for command `connect`: command
       // connect missing required key details".
       r.req("connId", conn_id).req("details", details).opt("namedCollectionsXml", xml).req("operationId", op)
           .opt("clientId", client);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.connections->connect(c.app, st, conn_id, details, xml, op, client));
     }, nullptr},
    {"connect_with_password", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id, op;
       DbConnectDetailsLoad details;
       Opt pw, sslpw, sshpw, passphrase, client;
       auto r = c.reader();
       // The four secrets are optional: absent and null both reach the service as no value, while
       // an empty text is passed on as a text.
       r.req("connId", conn_id).req("details", details).opt("password", pw).opt("sslpassword", sslpw)
           .opt("sshPassword", sshpw).opt("sshPrivateKeyPassphrase", passphrase).req("operationId", op)
           .opt("clientId", client);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.connections->connect_with_password(c.app, st, conn_id, details, pw, sslpw,
                                                                         sshpw, passphrase, op, client));
     }, nullptr},
    {"connect_in_memory", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       ConnectionType type{};
       Str conn_id, op;
       Opt session;
       auto r = c.reader();
       r.req("dbType", type).req("connId", conn_id).opt("jupyterSessionId", session).req("operationId", op);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.connections->connect_in_memory(c.app, st, type, conn_id, session, op));
     }, nullptr},
    {"create_or_update_connection", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       DbConnectDetailsCreate details;
       Opt conn_id;
       Str op;
       auto r = c.reader();
       r.req("details", details).opt("connId", conn_id).req("operationId", op);
       VELTRANE_DECODED(r);
       // The service returns JSON with sorted members; naming the record here lets `answer_as`
       // write them in declaration order.
       co_return answer_as<database::DbConnectDetailsWithId>(
           co_await c.svc.connections->create_or_update_connection(c.app, st, details, conn_id, op));
     }, nullptr},
    {"update_saved_connection", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id;
       DbConnectDetailsCreate details;
       auto r = c.reader();
       r.req("connId", conn_id).req("details", details);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.connections->update_saved_connection(c.app, st, conn_id, details));
     }, nullptr},
    {"delete_saved_connection", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id;
       auto r = c.reader();
       r.req("connId", conn_id);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.connections->delete_saved_connection(c.app, st, conn_id));
     }, nullptr},
    {"list_saved_connections_legacy", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       // Here the record is a whole list: if one element does not read back, the complete list
       // goes out as the service gave it.
       co_return answer_as<std::vector<database::DbConnectDetailsWithId>>(
           co_await c.svc.connections->list_saved_connections_legacy(c.app, st));
     }, nullptr},
    {"get_connection_passwords", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id;
       auto r = c.reader();
       r.req("connId", conn_id);
       VELTRANE_DECODED(r);
       co_return answer_as<database::ConnectionPasswords>(
           co_await c.svc.connections->get_connection_passwords(c.app, st, conn_id));
     }, nullptr},
    {"disconnect", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id;
       Opt client;
       auto r = c.reader();
       r.req("connId", conn_id).opt("clientId", client);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.connections->disconnect(c.app, st, conn_id, client));
     }, nullptr},
    {"disconnect_all", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       co_return answer(co_await c.svc.connections->disconnect_all(c.app, st));
     }, nullptr},
    // Drivers.
    {"mysql_escape_string", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id, raw;
       Opt client;
       auto r = c.reader();
       r.req("connId", conn_id).opt("clientId", client).req("rawString", raw);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.drivers->mysql_escape_string(c.app, st, conn_id, client, raw));
     }, nullptr},
    {"set_named_collections", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id, xml;
       Opt client;
       auto r = c.reader();
       r.req("connId", conn_id).opt("clientId", client).req("namedCollectionsXml", xml);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.drivers->set_named_collections(c.app, st, conn_id, client, xml));
     }, nullptr},
    {"get_duckdb_query_cache_type_casts", +[](Call& c) -> awaitable<InvokeOutcome> {
       // Takes no DbState, so this command also answers before one has been stored.
       std::vector<python_manager::QueryCacheTypeCastsColumnInput> columns;
       auto r = c.reader();
       r.req("columns", columns);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.drivers->get_duckdb_query_cache_type_casts(c.app, columns));
     }, nullptr},
    // Queries.
    {"select", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id, query, op;
       database::DbRow binds;
       Opt client;
       bool persist = false, no_prepared = false;
       db::QueryResultDir dir{};
       // Must come before the reads, since the reader looks at the same arguments and the taken
       // list is gone from them afterwards.
       const bool taken = take_bind_values(c, binds);
       auto r = c.reader();
       r.req("connId", conn_id).req("query", query);
       // Reached when the list was absent or malformed, or the call used a bytes payload. Reading
       // it at its place in the order keeps the rule that the first bad argument is the one
       // reported.
       if (!taken) r.req("bindValues", binds);
       r.req("operationId", op).opt("clientId", client).req("persist", persist).req("dir", dir)
           .req("noPreparedStatements", no_prepared);
       VELTRANE_DECODED(r);
       // Query text and bind values can be large, so they are moved on to the service and not
       // copied from these locals.
       co_return answer(co_await c.svc.queries->select(c.app, st, conn_id, std::move(query), std::move(binds), op,
                                                       client, persist, dir, no_prepared));
     }, nullptr},
    {"select_internal", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id, query, op;
       database::DbRow binds;
       Opt client;
       // Same rule as in `select`: when this returns true, bindValues is no longer in the
       // arguments and must not be read.
       const bool taken = take_bind_values(c, binds);
       auto r = c.reader();
       r.req("connId", conn_id).req("query", query);
       if (!taken) r.req("bindValues", binds);
       r.req("operationId", op).opt("clientId", client);
       VELTRANE_DECODED(r);
       co_return answer_as<db::QueryResultInternal>(
           co_await c.svc.queries->select_internal(c.app, st, conn_id, std::move(query), std::move(binds), op, client));
     }, nullptr},
    {"execute_batch", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str conn_id, query, op;
       Opt client;
       auto r = c.reader();
       r.req("connId", conn_id).req("query", query).req("operationId", op).opt("clientId", client);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.queries->execute_batch(c.app, st, conn_id, query, op, client));
     }, nullptr},
    {"cancel_db_operation", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str op;
       auto r = c.reader();
       r.req("operationId", op);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.queries->cancel_db_operation(c.app, st, op));
     }, nullptr},
    {"clear_result_cache", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str op;
       db::QueryResultDir dir{};
       // Read again because the quick road keeps nothing of what it decoded. This task runs only
       // after that road gave no outcome.
       if (auto refused = read_clear_result_cache_args(c, op, dir)) co_return std::move(*refused);
       co_return answer(co_await c.svc.queries->clear_result_cache(c.app, op, dir));
     }, nullptr, &clear_result_cache_at_once},
    {"get_sql_completion_info", &get_sql_completion_info, nullptr},
    {"clickhouse_escape_literal", nullptr, &clickhouse_escape_literal},
    // Jupyter.
    {"jupyter_start_kernel", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str session, interpreter;
       auto r = c.reader();
       r.req("sessionId", session).req("pythonInterpreterPath", interpreter);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.jupyter->jupyter_start_kernel(c.app, session, interpreter));
     }, nullptr},
    {"jupyter_execute_code", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str session, code, msg;
       // Absent or null leaves the timeout unset, and the service is told so; no default is put in
       // here.
       std::optional<uint64_t> timeout;
       auto r = c.reader();
       r.req("sessionId", session).req("code", code).req("msgId", msg).opt("responseTimeout", timeout);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.jupyter->jupyter_execute_code(c.app, session, code, msg, timeout));
     }, nullptr},
    {"jupyter_cancel_code_execution", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str session, msg;
       auto r = c.reader();
       r.req("sessionId", session).req("msgId", msg);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.jupyter->jupyter_cancel_code_execution(session, msg));
     }, nullptr},
    {"jupyter_kernel_info", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str session, msg;
       auto r = c.reader();
       r.req("sessionId", session).req("msgId", msg);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.jupyter->jupyter_kernel_info(session, msg));
     }, nullptr},
    {"jupyter_stop_kernel", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str session, msg;
       auto r = c.reader();
       r.req("sessionId", session).req("msgId", msg);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.jupyter->jupyter_stop_kernel(c.app, session, msg));
     }, nullptr},
    {"jupyter_completion", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str session, msg, code;
       uint64_t cursor = 0;
       auto r = c.reader();
       r.req("sessionId", session).req("msgId", msg).req("code", code).req("cursorPos", cursor);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.jupyter->jupyter_completion(session, msg, code, cursor));
     }, nullptr},
    // Data import.
    {"run_etl", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       EtlConfig config;
       auto r = c.reader();
       r.req("etlConfig", config);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.etl->run_etl(c.app, st, config));
     }, nullptr},
    {"run_etl_check", +[](Call& c) -> awaitable<InvokeOutcome> {
       // Check and discover share one config record, which differs from that of `run_etl`, and
       // neither needs the DbState.
       EtlConfigCheckAndDiscover config;
       auto r = c.reader();
       r.req("etlConfig", config);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.etl->run_etl_check(c.app, config));
     }, nullptr},
    {"run_etl_discover", +[](Call& c) -> awaitable<InvokeOutcome> {
       EtlConfigCheckAndDiscover config;
       auto r = c.reader();
       r.req("etlConfig", config);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.etl->run_etl_discover(c.app, config));
     }, nullptr},
    {"cancel_etl_run", +[](Call& c) -> awaitable<InvokeOutcome> {
       VELTRANE_STATE(st);
       Str run_id;
       auto r = c.reader();
       r.req("etlRunId", run_id);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.etl->cancel_etl_run(c.app, st, run_id));
     }, nullptr},
    {"check_docker", +[](Call& c) -> awaitable<InvokeOutcome> {
       co_return answer(co_await c.svc.etl->check_docker(c.app));
     }, nullptr},
    {"docker_kill", +[](Call& c) -> awaitable<InvokeOutcome> {
       std::vector<Str> ids;
       auto r = c.reader();
       r.req("containerIds", ids);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.etl->docker_kill(c.app, ids));
     }, nullptr},
    // Python.
    {"run_python_script", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str interpreter, command;
       auto r = c.reader();
       r.req("pythonInterpreterPath", interpreter).req("command", command);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.python->run_python_script(c.app, interpreter, command));
     }, nullptr},
    {"run_python_m", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str interpreter, op;
       std::vector<Str> args;
       auto r = c.reader();
       r.req("pythonInterpreterPath", interpreter).req("commandArgs", args).req("operationId", op);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.python->run_python_m(c.app, interpreter, args, op));
     }, nullptr},
    {"run_python_m_sync", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str interpreter;
       std::vector<Str> args;
       auto r = c.reader();
       r.req("pythonInterpreterPath", interpreter).req("commandArgs", args);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.python->run_python_m_sync(c.app, interpreter, args));
     }, nullptr},
    {"python_lib_command", +[](Call& c) -> awaitable<InvokeOutcome> {
       Opt session;
       // Any JSON is accepted, null included; only an absent `requestData` is refused. What the
       // request means is left to the service.
       nlohmann::json request;
       std::optional<bool> pass_globals;
       auto r = c.reader();
       r.opt("maybeJupyterSessionId", session).req("requestData", request).opt("jupyterPassGlobals", pass_globals);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.python->python_lib_command(c.app, session, request, pass_globals));
     }, nullptr},
    // Utilities.
    {"set_keyring_password", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str id, password;
       auto r = c.reader();
       r.req("id", id).req("password", password);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.util->set_keyring_password(id, password));
     }, nullptr},
    {"load_keyring_password", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str id;
       auto r = c.reader();
       r.req("id", id);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.util->load_keyring_password(id));
     }, nullptr},
    {"delete_keyring_password", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str id;
       auto r = c.reader();
       r.req("id", id);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.util->delete_keyring_password(id));
     }, nullptr},
    {"get_machine_uid", +[](Call& c) -> awaitable<InvokeOutcome> {
       co_return answer(co_await c.svc.util->get_machine_uid());
     }, nullptr},
    {"remove_file", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str path;
       auto r = c.reader();
       r.req("path", path);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.util->remove_file(path));
     }, nullptr},
    {"write_local_file", +[](Call& c) -> awaitable<InvokeOutcome> {
       Str path, contents;
       // `append` is a required argument; false is only its value until the read succeeds, not a
       // default for callers that leave it out.
       bool append = false;
       auto r = c.reader();
       r.req("path", path).req("contents", contents).req("append", append);
       VELTRANE_DECODED(r);
       co_return answer(co_await c.svc.util->write_local_file(c.app, path, contents, append));
     }, nullptr},
    {"pick_file", +[](Call& c) -> awaitable<InvokeOutcome> {
       co_return answer(co_await c.svc.util->pick_file(c.app));
     }, nullptr},
}};

// Filled from the table, so the two lists cannot drift apart. It has to stay below `kCommands`,
// because objects in one source file are initialised in the order they are defined.
const std::array<std::string_view, 43> kNames = [] {
  std::array<std::string_view, 43> names{};
  for (size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Exact, case-sensitive match by a walk through the table. The pointer leads into that constant
// table, so it stays valid while tasks run.
const Entry* find_command(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

// A failed command is what a user reports a problem with (a refused log-in,
// a query error, a failed import): its name and the text the page got, at
// the failure's level. An empty text is no failure (the formatter's
// "nothing to change").
void log_failure(const std::string& name, const InvokeOutcome& outcome) {
  if (outcome.ok) return;
  // A text is logged bare, without JSON quotes; other values as compact JSON. Bytes that are not
  // UTF-8 are replaced there, so that logging a failure cannot itself throw over them.
  const std::string text = outcome.value.is_string()
                               ? outcome.value.get<std::string>()
                               : outcome.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!text.empty()) log::write_failure(outcome.failure_level, "veltrane::commands", "command " + name, text);
}

// One invocation: whatever happens inside, the call is answered once.
awaitable<void> run_task(AsyncFn fn, std::shared_ptr<Call> call, shell::InvokeReply reply) {
  // The shared pointer is a by-value parameter, so the coroutine's frame keeps the Call alive
  // across the co_await; the handler only has a reference to it.
  InvokeOutcome outcome{false, nullptr};
  bool faulted = false;
  std::string fault;
  try {
    outcome = co_await fn(*call);
  } catch (const std::exception& e) {
    faulted = true;
    fault = e.what();
  } catch (...) {
    faulted = true;
    fault = "unknown exception";
  }
  // An exception takes the same form as a service's error, with the command's name in the text, so
  // the page handles both alike.
  if (faulted) outcome = {false, into_ipc_error(Error::generic("Internal error in command " + call->name + ": " + fault))};
  // Logged before the next steps, which give up the call's name and move the outcome away.
  log_failure(call->name, outcome);
  // Lets go of the arguments and services before replying, so a large argument is not held while
  // the reply is sent. `call` is null from here on.
  call.reset();
  try {
    reply(std::move(outcome));
  } catch (...) {
    // The outcome has already been moved into the reply, so a throw here is only reported and no
    // second answer is tried.
    runtime::report_task_exception(std::current_exception(), "command reply");
  }
}

}  // namespace

std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`: the shared DbState was never stored";
}

// The span views a constant array of this file, so callers may keep it.
std::span<const std::string_view> CommandDispatcher::command_names() { return kNames; }

// False means only that the name is unknown: `reply` has not been called and the caller still has
// to answer. True means the call was answered or handed to a task, whether or not the command
// succeeds.
bool CommandDispatcher::dispatch(shell::AppHandle& app, const std::string& name, nlohmann::json args, bool is_bytes,
                                 shell::InvokeReply reply) {
  const Entry* entry = find_command(name);
  if (!entry) return false;
  if (entry->sync_fn) {
    Call call{app, name, std::move(args), is_bytes, {}};
    InvokeOutcome outcome{false, nullptr};
    try {
      outcome = entry->sync_fn(call);
    } catch (const std::exception& e) {
      outcome = {false, into_ipc_error(Error::generic("Internal error in command " + name + ": " + e.what()))};
    }
    log_failure(name, outcome);
    reply(std::move(outcome));
    return true;
  }
  auto call = std::make_shared<Call>(Call{app, name, std::move(args), is_bytes, services_});
  // The same Call goes on to the task when there is no outcome, so a quick function must leave its
  // arguments as they were.
  if (entry->quick_fn) {
    std::optional<InvokeOutcome> outcome;
    try {
      outcome = entry->quick_fn(*call);
    } catch (const std::exception& e) {
      outcome = {false, into_ipc_error(Error::generic("Internal error in command " + name + ": " + e.what()))};
    }
    // Also set when the quick function threw, so such a call is answered with the error and its
    // task is not started as a second attempt.
    if (outcome) {
      log_failure(name, *outcome);
      reply(std::move(*outcome));
      return true;
    }
  }
  // `dispatch` does not wait for the work; `run_task` now owns the call and the duty to reply.
  runtime::spawn(run_task(entry->async_fn, std::move(call), std::move(reply)));
  return true;
}

}  // namespace veltrane::commands

// The page's commands for a query run in the SQL console and for reading a
// page of its result, written down once from the page's own code
// (QueryViewLogic.execute and setPage, the connection object's connect and
// selectAsListsSqlsafe, the command client's invoke arguments), so that
// every benchmark replays the same road:
//   - the connection's first use: `connect` with the saved details, and for
//     a MariaDB connection with a database its after-connect `USE`;
//   - `select` with the console's arguments (kept in the cache folder, no
//     prepared statements, no bind values); page 1 comes with its event;
//   - after the run, `clear_result_cache` of the view's previous result;
//   - a page beyond the loaded batch: a `select` of its 1,000-row batch on
//     the embedded DuckDB, by file row position, not kept.
// The arguments are those the page sends; a step's `applies` says when the
// page sends it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_app.hpp"
#include "core/json/uuid.hpp"

namespace veltrane::bench {

// What one console run of the page knows.
struct PageRun {
  std::string conn_id;
  std::string db_type;       // the connection's type as the page names it
  nlohmann::json details;    // the saved connection's load form
  std::string database;      // the connection's database ("" for none)
  std::string query;
  bool no_prepared_statements = true;  // the console's; a table view's reads prepare
  bool first = true;         // the connection is not open yet
  std::string operation_id;  // this run's
  std::string previous_operation_id;  // the view's last run's ("" before the first)
};

struct PageStep {
  const char* command;
  std::function<bool(const PageRun&)> applies;
  std::function<nlohmann::json(const PageRun&)> args;
};

inline std::string new_operation_id() { return Uuid::new_v4().to_string(); }

// A MariaDB session resolves unqualified names in the connection's database.
inline std::string use_database(const std::string& database) {
  std::string quoted = "`";
  for (char c : database) quoted += c == '`' ? std::string("``") : std::string(1, c);
  return "USE " + quoted + "`";
}

inline const std::vector<PageStep>& console_run_steps() {
  static const std::vector<PageStep> steps{
      {"connect", [](const PageRun& r) { return r.first; },
       [](const PageRun& r) {
         nlohmann::json a{{"connId", r.conn_id},
                          {"dbType", r.db_type},
                          {"operationId", new_operation_id()},
                          {"details", r.details}};
         // chDB's connect carries its named-collections document; none here.
         return a;
       }},
      {"execute_batch", [](const PageRun& r) { return r.first && r.db_type == "mysql" && !r.database.empty(); },
       [](const PageRun& r) {
         return nlohmann::json{{"query", use_database(r.database)},
                               {"connId", r.conn_id},
                               {"dbType", r.db_type},
                               {"operationId", new_operation_id()}};
       }},
      {"select", [](const PageRun&) { return true; },
       [](const PageRun& r) {
         return nlohmann::json{{"connId", r.conn_id},
                               {"query", r.query},
                               {"bindValues", nlohmann::json::array()},
                               {"operationId", r.operation_id},
                               {"dbType", r.db_type},
                               {"noPreparedStatements", r.no_prepared_statements},
                               {"persist", true},
                               {"dir", "Cache"}};
       }},
      {"clear_result_cache", [](const PageRun& r) { return !r.previous_operation_id.empty(); },
       [](const PageRun& r) { return nlohmann::json{{"operationId", r.previous_operation_id}, {"dir", "Cache"}}; }},
  };
  return steps;
}

// The batch of a cached result that holds row `first_row`, as the page
// composes it for a result of an engine other than DuckDB: every column by
// its position in the file, under its source name.
inline std::string positional_batch_query(const std::string& file_literal, const std::vector<std::string>& names,
                                          long first_row, long rows = 1000) {
  std::string columns;
  for (size_t i = 0; i < names.size(); ++i) {
    columns += (i ? ", \"" : "\"") + std::to_string(i) + "\" AS " + names[i];
  }
  const long start = first_row / 1000 * 1000;
  return "SELECT " + columns + " FROM read_parquet(" + file_literal +
         ", file_row_number = true) WHERE file_row_number >= " + std::to_string(start) +
         " AND file_row_number < " + std::to_string(start + rows) + " LIMIT " + std::to_string(rows);
}

// setPage's read of a batch: the embedded DuckDB's select, not kept; the
// builder escapes the bounds into the text, so no bind values.
inline nlohmann::json batch_read_args(const std::string& query, const std::string& operation_id) {
  return nlohmann::json{{"connId", "embedded_duckdb"},
                        {"query", query},
                        {"bindValues", nlohmann::json::array()},
                        {"operationId", operation_id},
                        {"dbType", "duckdb"},
                        {"noPreparedStatements", false},
                        {"persist", false},
                        {"dir", "Cache"}};
}

// Replays one console run; ends the process on a failed step. The select's
// answer (the result file complete) is returned.
inline CommandApp::Answer replay_console_run(CommandApp& app, PageRun& run) {
  std::optional<CommandApp::Answer> selected;
  for (const auto& step : console_run_steps()) {
    if (!step.applies(run)) continue;
    auto answer = app.call(step.command, step.args(run), std::string(step.command) == "select" ? run.operation_id : "");
    if (std::string(step.command) == "select") selected = std::move(answer);
  }
  run.first = false;
  run.previous_operation_id = run.operation_id;
  return std::move(*selected);
}

}  // namespace veltrane::bench

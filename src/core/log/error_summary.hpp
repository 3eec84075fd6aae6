// An engine's error text as the log keeps it at the default level: its first
// line with the statement's text cut out, and the error's position. Engines
// quote the statement in their errors (DuckDB's and PostgreSQL's "LINE 1:"
// excerpt with its caret, MySQL's "near '...' at line 1", ClickHouse's
// "in scope SELECT ..." and the rest of a statement after a syntax error,
// SQLite's near "..."), and a statement can hold a secret (a password in
// CREATE USER, a connection string in ATTACH), as is any quoted run longer
// than a name. Other texts pass unchanged when they are one line. The work
// is linear in what is read, at most the first 4 KiB of the first line and
// as much after it for the position: nothing recurses with a text's length.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::log {

std::string error_summary(std::string_view error_text);

}  // namespace veltrane::log

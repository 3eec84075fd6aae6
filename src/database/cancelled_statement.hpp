// How long a cancelled statement of a worker-based engine (DuckDB, chDB) may
// take to give way, and the answers when it has not: a statement that waits
// in the system (on a FIFO that no one opens) is beyond either engine's
// cancel, and its connection answers nothing else until it ends. Its command
// is answered so after this wait, and so are the connection's later
// requests until the statement has ended.
#pragma once

#include <chrono>
#include <string_view>

namespace veltrane::database {

inline constexpr std::chrono::seconds kCancelledStatementWait{5};
inline constexpr const char* kCancelledStatementRuns =
    "The statement did not stop when cancelled: DuckDB is still running it, and its connection answers "
    "nothing else until it ends";
inline constexpr const char* kChdbCancelledStatementRuns =
    "The statement did not stop when cancelled: chDB is still running it, and its connection answers "
    "nothing else until it ends";

// Whether an answer is one of the above.
inline bool cancelled_statement_runs(std::string_view answer) {
  return answer == kCancelledStatementRuns || answer == kChdbCancelledStatementRuns;
}

}  // namespace veltrane::database

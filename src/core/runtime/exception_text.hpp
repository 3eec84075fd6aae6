// The text of an exception caught at a task's edge, where it becomes an
// error value: its what(), or "unknown exception" for anything else.
#pragma once

#include <exception>
#include <string>

namespace veltrane::runtime {

inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace veltrane::runtime

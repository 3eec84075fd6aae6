// The rows of a `COPY ... TO STDOUT` as the server sends them, one text line
// each (see copy_text.hpp for its cells). Only the line being read is held.
//
// A large COPY batches its wakeups (input_wakeups.hpp).
//
// While the stream is open the connection is busy. It ends idle in every
// case: at the end of the rows, at the first error (which is returned, its
// statement position moved back past the wrapper), or when dropped early, in
// which case the COPY is cancelled on the server and the rest of its rows
// are read and thrown away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "pg/connection/input_wakeups.hpp"
#include "pg/connection/raw.hpp"

namespace veltrane::pg {

class CopyStream {
 public:
  // Sends `copy` as a simple query and reads its first result; a statement
  // that fails before its first row fails here.
  static Result<CopyStream> open(RawConnection& conn, const std::string& copy, int32_t position_shift);

  CopyStream(CopyStream&& other) noexcept;
  CopyStream& operator=(CopyStream&&) = delete;
  CopyStream(const CopyStream&) = delete;
  ~CopyStream();

  // The next row's line without its newline, valid until the next call; or
  // nothing at the end. An error ends the stream.
  Result<std::optional<std::string_view>> next();
  // The buffer of the line next() last gave, now the caller's: the line
  // stays valid until the returned owner goes, so it need not be copied.
  std::shared_ptr<const char> take_line();

 private:
  // After this much of the rows without a slow wait, the stream is large.
  static constexpr size_t kBatchAfterBytes = 1u << 20;

  CopyStream(RawConnection& conn, int32_t position_shift)
      : conn_(&conn), position_shift_(position_shift), wakeups_(conn.handle(), kBatchAfterBytes) {}
  Result<void> finish_command();
  void release_line();
  // PQgetCopyData's answer for the next line, waiting as needed.
  int read_line();

  RawConnection* conn_;
  int32_t position_shift_;
  char* line_ = nullptr;  // libpq's buffer of the last line
  bool done_ = false;
  InputWakeups wakeups_;
};

}  // namespace veltrane::pg

#include "pg/connection/cursor.hpp"

namespace veltrane::pg {

Result<Cursor> Cursor::make(PgResult first, RawConnection& conn) {
  // A further result of the command is checked (its error fails the call)
  // and released unread, up to the command's end.
  while (auto next = conn.get_result()) {
    VELTRANE_CHECK(PgResult::check(std::move(next), conn.handle()));
  }
  return Cursor(std::move(first));
}

}  // namespace veltrane::pg

/*
 * Prepares a query and checks the server's answer, then sends text values for its placeholders;
 * execute is send plus a checked read of the first result.
 */
#include "pg/connection/stmt.hpp"

#include <vector>

namespace veltrane::pg {

Result<Statement> Statement::prepare(RawConnection& conn, const std::string& query,
                                     const std::optional<std::string>& name) {
  std::string statement_name = name.value_or(std::string());
  VELTRANE_TRY(handle, conn.prepare(statement_name, query, 0, nullptr));
  VELTRANE_CHECK(PgResult::check(std::move(handle), conn.handle()));
  return Statement(std::move(statement_name));
}

Result<void> Statement::send(RawConnection& conn, const database::DbRow& bind_values) const {
  // Borrowed pointers into bind_values, which must stay unchanged until the send below returns.
  std::vector<const char*> values;
  values.reserve(bind_values.size());
  for (const auto& value : bind_values) {
    if (!value) {
      values.push_back(nullptr);
      continue;
    }
    // libpq reads a text parameter up to its first NUL, so "a\0b" would arrive as "a". Failing
    // here comes before anything is sent, so no command is left pending.
    if (auto pos = nul_position(*value)) return Error(invalid_c_string(*value, *pos));
    values.push_back(value->c_str());
  }
  return conn.send_query_prepared(name_, values);
}

Result<PgResult> Statement::execute(RawConnection& conn, const database::DbRow& bind_values) const {
  VELTRANE_CHECK(send(conn, bind_values));
  // After a successful send there is always a first result.
  return PgResult::check(conn.get_result(), conn.handle());
}

}  // namespace veltrane::pg

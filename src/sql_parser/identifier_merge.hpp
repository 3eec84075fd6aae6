// Turns the names a statement mentions, in text order, into its identifiers:
// a table name joins the first earlier identifier whose parts it all holds
// (aliases agreeing) and a column's qualifier is dropped once an identifier
// ends like it. Indexed, so a long script costs time in proportion to its
// names, not to their square.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_parser/completion_info.hpp"

namespace veltrane::sql_parser {

// One name as the collector builds it while it reads: its dotted parts, an
// alias, and the keyword governing the clause it stood in. Empty until a part
// or an alias came.
struct IdentifierBuilder {
  std::vector<std::string> parts;
  std::optional<std::string> alias;
  std::optional<std::string_view> clause;
  bool empty() const { return parts.empty() && !alias; }
};

std::vector<Identifier> merge_identifiers(std::vector<IdentifierBuilder> names);

}  // namespace veltrane::sql_parser

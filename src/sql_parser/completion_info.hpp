// Completion information for the SQL editor, computed from the text alone:
// the table names the statement mentions (with aliases), the dotted path the
// cursor is completing, and which kind of object fits at the cursor. Pure:
// no state, no locks, never fails (untokenizable text gives "Unknown").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace veltrane::sql_parser {

enum class PreferredSuggestion { TablesAndViews, Tables, Views, Columns, ColumnsForSelect, None, Unknown };

constexpr auto json_enum(PreferredSuggestion*) {
  using P = PreferredSuggestion;
  return json::names<P>("PreferredSuggestion", {{P::TablesAndViews, "TablesAndViews"}, {P::Tables, "Tables"},
                                                {P::Views, "Views"}, {P::Columns, "Columns"},
                                                {P::ColumnsForSelect, "ColumnsForSelect"}, {P::None, "None"},
                                                {P::Unknown, "Unknown"}});
}

struct Identifier {
  std::vector<std::string> identifier;
  std::optional<std::string> alias;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};
VELTRANE_JSON_RECORD(Identifier, identifier, alias)

struct CompletionInfo {
  std::vector<Identifier> identifiers;
  std::optional<std::vector<std::string>> suggest_entities_for_identifier;
  PreferredSuggestion preferred_suggestion = PreferredSuggestion::Unknown;
};
VELTRANE_JSON_RECORD(CompletionInfo, identifiers, suggest_entities_for_identifier, preferred_suggestion)

nlohmann::json to_json(const CompletionInfo& info);

// Cursor line and column start at 1; columns count characters.
CompletionInfo get_completion_info(std::string_view query, std::string_view dialect, uint64_t cursor_line,
                                   uint64_t cursor_column);

}  // namespace veltrane::sql_parser

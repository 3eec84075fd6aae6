#include "database/query_result_page_text.hpp"

#include <optional>
#include <utility>

#include "core/json/text_source.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "shell/command_handler.hpp"

namespace veltrane::database {

namespace {

// The payload's text without its rows: it ends in `"rows":[]}`.
std::string header_text(QueryResult result) {
  result.rows.clear();
  return shell::page_json_text(query_result_payload(std::move(result)));
}

void append_integer(std::string& out, const json::TextSource::Number& n) {
  out.push_back('"');
  out += n.kind == json::TextSource::Number::Kind::U64 ? std::to_string(n.u) : std::to_string(n.i);
  out.push_back('"');
}

// The rows of `rows_json` as the page's list text and their number, when
// every cell is a string, null, an integer or a boolean; none otherwise (a
// float, a nested value: the caller spells those through JSON values) or
// when the text is not a list of lists. Reads with the strict reader's
// parser, so strings are checked and decoded as everywhere else.
std::optional<std::pair<std::string, uint64_t>> page_rows(std::string_view rows_json) {
  json::TextSource src(rows_json);
  std::string out;
  out.reserve(rows_json.size() + rows_json.size() / 4);
  uint64_t count = 0;
  const auto open_list = [&] {
    const auto p = src.parse_whitespace();
    if (!p || *p != '[') return false;
    src.enter_nested();
    src.eat_char();
    return true;
  };
  try {
    if (!open_list()) return std::nullopt;
    out.push_back('[');
    json::TextSource::SeqAccess rows(src);
    while (rows.has_next()) {
      if (!open_list()) return std::nullopt;
      out += count ? ",[" : "[";
      json::TextSource::SeqAccess cells(src);
      bool first = true;
      while (cells.has_next()) {
        if (!first) out.push_back(',');
        first = false;
        const char c = *src.parse_whitespace();
        if (c == '"') {
          src.eat_char();
          // Most cells are printable ASCII: their text is already the page's.
          if (auto plain = src.parse_plain_str()) {
            out.push_back('"');
            out.append(*plain);
            out.push_back('"');
          } else {
            json::append_json_string_ascii(out, src.parse_str());
          }
        } else if (c == 'n') {
          src.eat_char();
          src.parse_ident("ull");
          out += "null";
        } else if (c == 't') {
          src.eat_char();
          src.parse_ident("rue");
          out += "\"true\"";
        } else if (c == 'f') {
          src.eat_char();
          src.parse_ident("alse");
          out += "\"false\"";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (c == '-') src.eat_char();
          const auto n = src.parse_integer(c != '-');
          if (n.kind == json::TextSource::Number::Kind::F64) return std::nullopt;
          append_integer(out, n);
        } else {
          return std::nullopt;
        }
      }
      src.leave_nested();
      src.end_seq();
      out.push_back(']');
      ++count;
    }
    src.leave_nested();
    src.end_seq();
    src.end();
  } catch (json::ReadFailure&) {
    return std::nullopt;
  }
  out.push_back(']');
  return std::make_pair(std::move(out), count);
}

}  // namespace

std::string query_result_page_text(QueryResult result, const std::vector<std::vector<nlohmann::json>>& rows) {
  std::string text = header_text(std::move(result));
  text.resize(text.size() - 2);  // to `"rows":[`
  size_t cells = 0;
  for (const auto& row : rows) cells += row.size();
  text.reserve(text.size() + cells * 16 + rows.size() * 3 + 2);
  for (size_t r = 0; r < rows.size(); ++r) {
    text += r ? ",[" : "[";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c) text.push_back(',');
      const auto& cell = rows[r][c];
      if (cell.is_string()) {
        json::append_json_string_ascii(text, cell.get_ref<const std::string&>());
      } else if (auto spelled = json_value_to_string(cell)) {
        json::append_json_string_ascii(text, *spelled);
      } else {
        text += "null";
      }
    }
    text.push_back(']');
  }
  text += "]}";
  return text;
}

Result<std::string> query_result_page_text(QueryResult result, std::string_view rows_json) {
  if (auto rows = page_rows(rows_json)) {
    result.total_rows = result.rows_to = rows->second;
    std::string text = header_text(std::move(result));
    text.resize(text.size() - 3);  // to `"rows":`
    text += rows->first;
    text.push_back('}');
    return text;
  }
  auto rows = json::from_str<std::vector<std::vector<nlohmann::json>>>(rows_json);
  if (!rows) return rows.error();
  result.total_rows = result.rows_to = rows->size();
  return query_result_page_text(std::move(result), *rows);
}

}  // namespace veltrane::database

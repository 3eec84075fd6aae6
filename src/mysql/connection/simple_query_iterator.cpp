#include "mysql/connection/simple_query_iterator.hpp"

#include <cstdio>
#include <mutex>
#include <span>
#include <variant>

#include "core/log/logger.hpp"
#include "core/utf8.hpp"
#include "mysql/connection/bind.hpp"
#include "wkb/byte_reader.hpp"
#include "wkb/wkb_reader.hpp"
#include "wkb/wkt_writer.hpp"

namespace veltrane::mysql {

namespace {

constexpr const char* kLogTarget = "veltrane::mysql::connection::simple_query_iterator";
// The character set number of binary strings (BLOB, BINARY, VARBINARY).
constexpr unsigned kBinaryCharset = 63;

std::mutex reporter_mutex;
GeometryErrorReporter& geometry_reporter() {
  static GeometryErrorReporter reporter;
  return reporter;
}

void report_geometry_error(const std::string& message) {
  GeometryErrorReporter reporter;
  {
    std::lock_guard<std::mutex> lock(reporter_mutex);
    reporter = geometry_reporter();
  }
  if (reporter) {
    reporter(message);
  } else {
    log::error(kLogTarget, message);
  }
}

}  // namespace

Result<std::string> geometry_cell_text(std::string_view bytes) {
  // MySQL's form: a 4-byte SRID, then the geometry as WKB.
  if (bytes.size() < 4) return database_error("Invalid Geometry data: Big endian");
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  wkb::ByteReader reader(std::span<const uint8_t>(data + 4, bytes.size() - 4));
  auto geometry = wkb::wkb_to_geom(reader);
  if (const auto* error = std::get_if<wkb::WKBReadError>(&geometry)) {
    report_geometry_error("geometry error: " + error->debug());
    return database_error("Invalid Geometry data");
  }
  return wkb::to_wkt(std::get<wkb::Geometry>(geometry));
}

void set_geometry_error_reporter(GeometryErrorReporter reporter) {
  std::lock_guard<std::mutex> lock(reporter_mutex);
  geometry_reporter() = std::move(reporter);
}

Result<void> check_column_flags(uint32_t flags) {
  const uint32_t unknown = flags & ~column_flags::kAccepted;
  if (unknown == 0) return ok();
  char flag[16];
  std::snprintf(flag, sizeof flag, "0x%x", unknown);
  return database_error(std::string("Unknown column flag ") + flag + " met while reading the column types");
}

std::string bit_cell_text(std::string_view bytes, uint64_t length) {
  uint64_t value = 0;
  const size_t start = bytes.size() > 8 ? bytes.size() - 8 : 0;
  for (size_t i = start; i < bytes.size(); ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 1)));
    value >>= 1;
  } while (value != 0);
  if (digits.size() < length) digits.insert(0, static_cast<size_t>(length - digits.size()), '0');
  return digits;
}

Result<SimpleQueryIterator> SimpleQueryIterator::make(ResultHandle result, MYSQL* mysql, bool streamed, Rest rest) {
  const unsigned int field_count = mysql_num_fields(result.get());
  const MYSQL_FIELD* described = mysql_fetch_fields(result.get());
  std::vector<ColumnEntry> fields;
  fields.reserve(field_count);
  for (unsigned int i = 0; i < field_count; ++i) {
    const MYSQL_FIELD& field = described[i];
    // A refused result is released the way a dropped iterator releases it.
    if (auto accepted = check_column_flags(field.flags); !accepted) {
      SimpleQueryIterator discarded(std::move(fields), std::move(result), field_count, mysql, streamed, rest);
      return std::move(accepted).error();
    }
    ColumnEntry entry;
    if (field.name != nullptr) {
      std::string_view name(field.name, field.name_length);
      if (!is_valid_utf8(name)) {
        SimpleQueryIterator discarded(std::move(fields), std::move(result), field_count, mysql, streamed, rest);
        return database_error(
            "Expect mysql field names to be UTF-8, because we requested UTF-8 encoding on connection setup");
      }
      entry.name = std::string(name);
    } else {
      entry.name = std::to_string(i);
    }
    entry.length = field.length;
    const enum_field_types type = field.type;
    entry.field_type = static_cast<uint32_t>(type);
    entry.flags = field.flags;
    // A binary collation (utf8mb4_bin: JSON, UUID) sets the flag too; only
    // the binary character set holds bytes rather than text.
    entry.is_binary = is_binary_column(entry.field_type, entry.flags) && field.charsetnr == kBinaryCharset;
    fields.push_back(std::move(entry));
  }
  return SimpleQueryIterator(std::move(fields), std::move(result), field_count, mysql, streamed, rest);
}

SimpleQueryIterator::SimpleQueryIterator(SimpleQueryIterator&& other) noexcept
    : fields_(std::move(other.fields_)),
      result_(std::move(other.result_)),
      field_count_(other.field_count_),
      mysql_(std::exchange(other.mysql_, nullptr)),
      streamed_(other.streamed_),
      rest_(other.rest_),
      done_(other.done_) {}

SimpleQueryIterator::~SimpleQueryIterator() { release(); }

void SimpleQueryIterator::release() {
  if (!result_) return;
  // Freeing a streamed result reads and drops the rows the server still sends.
  result_.reset();
  if (mysql_ == nullptr || rest_ == Rest::Left) return;
  // Results after this one (a procedure's) would leave the connection out of sync.
  while (mysql_more_results(mysql_)) {
    if (mysql_next_result(mysql_) != 0) break;
    ResultHandle(mysql_store_result(mysql_));
  }
}

Result<MYSQL_ROW> SimpleQueryIterator::fetch(const unsigned long*& lengths) {
  if (done_ || !result_) return MYSQL_ROW(nullptr);
  MYSQL_ROW row = mysql_fetch_row(result_.get());
  if (row == nullptr) {
    done_ = true;
    // A streamed result ends early when the server fails (a killed query, a
    // lost connection): that is an error, not the end of the rows.
    if (mysql_ != nullptr && mysql_errno(mysql_) != 0) return last_database_error(mysql_);
    return MYSQL_ROW(nullptr);
  }
  lengths = mysql_fetch_lengths(result_.get());
  return row;
}

Result<std::optional<database::DbRow>> SimpleQueryIterator::next() {
  const unsigned long* lengths = nullptr;
  VELTRANE_TRY(row, fetch(lengths));
  if (row == nullptr) return std::optional<database::DbRow>();
  database::DbRow cells;
  cells.reserve(field_count_);
  std::string made;
  for (size_t i = 0; i < field_count_; ++i) {
    if (row[i] == nullptr) {
      cells.emplace_back();
      continue;
    }
    VELTRANE_TRY(text, cell(fields_[i], std::string_view(row[i], lengths ? lengths[i] : 0), made));
    cells.emplace_back(std::string(text));
  }
  return std::optional<database::DbRow>(std::move(cells));
}

Result<std::optional<size_t>> SimpleQueryIterator::append_next(std::span<arrow::StringBuilder> columns) {
  const unsigned long* lengths = nullptr;
  VELTRANE_TRY(row, fetch(lengths));
  if (row == nullptr) return std::optional<size_t>();
  if (columns.size() < field_count_) return Error::generic("Expected field to be defined but wasn't.");
  size_t bytes = 0;
  std::string made;
  for (size_t i = 0; i < field_count_; ++i) {
    if (row[i] == nullptr) {
      columns[i].append_null();
      continue;
    }
    VELTRANE_TRY(text, cell(fields_[i], std::string_view(row[i], lengths ? lengths[i] : 0), made));
    columns[i].append(text);
    bytes += text.size();
  }
  return std::optional<size_t>(bytes);
}

Result<std::string_view> SimpleQueryIterator::cell(const ColumnEntry& field, std::string_view bytes,
                                                   std::string& made) {
  if (field.field_type == field_type::kBit) return std::string_view(made = bit_cell_text(bytes, field.length));
  // Bytes are always shown as bytes: a blob that happens to hold text (or a
  // lone NUL) must not pass for text, nor a blob holding "0x41" for hex.
  if (field.is_binary) return std::string_view(made = binary_text(bytes));
  if (field.field_type == field_type::kGeometry) {
    VELTRANE_TRY(text, geometry_cell_text(bytes));
    return std::string_view(made = std::move(text));
  }
  if (!is_valid_utf8_cell(bytes)) return database_error("not valid utf-8");
  return bytes;
}

std::vector<database::ColumnInfo> SimpleQueryIterator::columns() const {
  std::vector<database::ColumnInfo> columns;
  columns.reserve(fields_.size());
  for (const auto& field : fields_) {
    columns.push_back(database::ColumnInfo{field.name, std::nullopt, field.field_type, field.is_binary});
  }
  return columns;
}

}  // namespace veltrane::mysql

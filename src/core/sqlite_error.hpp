// Error of the SQLite access layer, carried by `Error::SqliteError`.
// A failure SQLite reports (extended result code, with or without a message)
// or another failure of the access layer with its own message.
#pragma once

#include <optional>
#include <string>

namespace veltrane {

class SqliteError {
 public:
  // A failure reported by SQLite. `description` is the text of the code
  // (the SQLite layer supplies it, e.g. from sqlite3_errstr).
  static SqliteError failure(int extended_code, std::string description, std::optional<std::string> message) {
    SqliteError e;
    e.extended_code_ = extended_code;
    e.description_ = std::move(description);
    e.message_ = std::move(message);
    e.from_sqlite_ = true;
    return e;
  }
  // Any other failure of the access layer (a type conversion, a bad parameter...).
  static SqliteError other(std::string kind, std::string message) {
    SqliteError e;
    e.other_kind_ = std::move(kind);
    e.message_ = std::move(message);
    return e;
  }

  bool from_sqlite() const { return from_sqlite_; }
  int extended_code() const { return extended_code_; }
  int primary_code() const { return extended_code_ & 0xFF; }
  const std::optional<std::string>& message() const { return message_; }
  const std::string& description() const { return description_; }

  std::string display() const;
  std::string debug() const;

 private:
  SqliteError() = default;
  bool from_sqlite_ = false;
  int extended_code_ = 0;
  std::string description_;
  std::string other_kind_;
  std::optional<std::string> message_;
};

}  // namespace veltrane

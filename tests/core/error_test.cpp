/*
 * Pins the exact texts an error turns into: the display text, the JSON string a rejected call
 * carries, and the debug form. Errors made by the program's own factories and errors wrapped from
 * chDB, database, SQLite and I/O types go through the same calls, so a wrapped error must read as
 * well as a native one. The display and JSON texts share one table, debug forms are compared one
 * by one, and the string quoting seen inside debug forms has its own table at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/debug_string.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"

using veltrane::Error;

// In each row the JSON text is the display text as one JSON string, with no code or object around
// it. A client id is already quoted once in the display text, so its characters are escaped twice:
// a quote in the id becomes \" on display and \\\" in JSON, and a newline becomes \n and then \\n.
TEST(Error, DisplayAndIpcTexts) {
  struct Case {
    Error error;
    std::string display;
    std::string ipc;  // the JSON text the call is rejected with
  };
  // The raw strings use the delimiter j because some texts contain a bracket followed by a quote,
  // which would end a plain raw string early. The string with a NUL passes its length, 3, as the
  // literal would otherwise stop at the NUL; position 1 counts from 0. In the rollback row the
  // first argument is the rollback's own error and the second the commit failure that led to it.
  // An SQLite error shows its message alone when it has one, and otherwise the code with its
  // description.
  const Case cases[] = {
      {Error::database_not_loaded("pg1", std::nullopt), "client None for database pg1 not loaded",
       R"j("client None for database pg1 not loaded")j"},
      {Error::database_not_loaded("pg1", "c1"), "client Some(\"c1\") for database pg1 not loaded",
       R"j("client Some(\"c1\") for database pg1 not loaded")j"},
      {Error::database_not_loaded("pg1", "a\"b\nc"), "client Some(\"a\\\"b\\nc\") for database pg1 not loaded",
       R"j("client Some(\"a\\\"b\\nc\") for database pg1 not loaded")j"},
      {Error::code_logic("3"), "An unexpected error occurred. (Veltrane error code: [3])",
       R"j("An unexpected error occurred. (Veltrane error code: [3])")j"},
      {Error::generic(""), "", R"j("")j"},
      {Error::generic("tab\there é"), "tab\there é", "\"tab\\there é\""},
      {Error::needs_password(), "password_has_to_be_entered", R"j("password_has_to_be_entered")j"},
      {Error::needs_ssl_password(), "sslpassword_has_to_be_entered", R"j("sslpassword_has_to_be_entered")j"},
      {Error::needs_password_and_ssl_password(), "password_and_sslpassword_has_to_be_entered",
       R"j("password_and_sslpassword_has_to_be_entered")j"},
      {Error::needs_ssh_password(), "ssh_password_has_to_be_entered", R"j("ssh_password_has_to_be_entered")j"},
      {Error::needs_ssh_private_key_passphrase(), "ssh_private_key_passphrase_has_to_be_entered",
       R"j("ssh_private_key_passphrase_has_to_be_entered")j"},
      {Error::needs_ssh_credentials(), "ssh_credentials_have_to_be_entered",
       R"j("ssh_credentials_have_to_be_entered")j"},
      {Error::connection_lost(), "connection lost", R"j("connection lost")j"},
      {Error::operation_cancelled_by_user(), "operation_cancelled_by_user", R"j("operation_cancelled_by_user")j"},
      {Error::io_errno(ENOENT), "No such file or directory (os error 2)",
       R"j("No such file or directory (os error 2)")j"},
      {Error(veltrane::IoError::custom(veltrane::IoErrorKind::InvalidData, "bad")), "bad", R"j("bad")j"},
      {Error(chdb_lib::Error::generic("Code: 60. no table")), "Code: 60. no table", R"j("Code: 60. no table")j"},
      {Error(result::Error::invalid_c_string(1, std::string("a\0b", 3))),
       "nul byte found in provided data at position: 1", R"j("nul byte found in provided data at position: 1")j"},
      {Error(result::Error::database(result::DatabaseErrorKind::Unknown, "relation \"x\" does not exist")),
       "relation \"x\" does not exist", R"j("relation \"x\" does not exist")j"},
      {Error(result::Error::rollback_error_on_commit(result::Error(result::variants::NotFound{}),
                                                     result::Error(result::variants::BrokenTransactionManager{}))),
       "Transaction rollback failed: Record not found (rollback attempted because of failure to commit: The "
       "transaction manager is broken)",
       R"j("Transaction rollback failed: Record not found (rollback attempted because of failure to commit: The transaction manager is broken)")j"},
      {Error(result::ConnectionError::bad_connection("could not connect")), "could not connect",
       R"j("could not connect")j"},
      {Error(veltrane::SqliteError::failure(2067, "constraint failed", std::nullopt)),
       "Error code 2067: constraint failed", R"j("Error code 2067: constraint failed")j"},
      {Error(veltrane::SqliteError::failure(1, "SQL logic error", "no such table: t")), "no such table: t",
       R"j("no such table: t")j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Goes through the real conversion and writer, so escaping is tested together with the choice
    // of text.
    EXPECT_EQ(veltrane::json::dump_compact(veltrane::into_ipc_error(c.error)), c.ipc);
  }
}

// Debug names the variant, which may differ from the factory's name: generic gives GenericError. A
// wrapped error keeps both layers, as in ChdbLibError(GenericError("x")), where the display text
// shows only the inner message.
TEST(Error, DebugForms) {
  EXPECT_EQ(Error::connection_lost().debug(), "ConnectionLost");
  EXPECT_EQ(Error::generic("a\"b").debug(), "GenericError(\"a\\\"b\")");
  EXPECT_EQ(Error::database_not_loaded("pg1", std::nullopt).debug(), "DatabaseNotLoaded(\"pg1\", None)");
  EXPECT_EQ(Error::database_not_loaded("pg1", "c1").debug(), "DatabaseNotLoaded(\"pg1\", Some(\"c1\"))");
  EXPECT_EQ(Error::code_logic("0").debug(), "CodeLogicError(\"0\")");
  EXPECT_EQ(Error(chdb_lib::Error::generic("x")).debug(), "ChdbLibError(GenericError(\"x\"))");
  // The display text gives just the message and number; the debug form adds the kind derived from
  // the errno, here NotFound for 2.
  EXPECT_EQ(Error::io_errno(ENOENT).debug(),
            "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(Error(result::ConnectionError::bad_connection("x")).debug(), "ConnectionError(BadConnection(\"x\"))");
}

TEST(DebugString, Escaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"é漢🙂", "\"é漢🙂\""},
      {"\u200b", "\"\\u{200b}\""},
      {"\xff", "\"\\x{ff}\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(veltrane::debug_quoted(in), out) << in;
}

// `veltrane::Error`: the one error value of the native side. Seventeen
// variants; the display text is the only part that reaches the front end
// (through `into_ipc_error`), the debug form goes to logs and stop messages.
// A plain value: copy or move it between tasks and threads freely.
#pragma once

#include <string>
#include <optional>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "chdb_lib/error.hpp"
#include "core/arrow_error.hpp"
#include "core/io_error.hpp"
#include "core/sqlite_error.hpp"
#include "../result.hpp"  // result::Error of the drivers, not core/result.hpp

namespace veltrane {

namespace errors {
struct DatabaseNotLoaded {
  std::string connection_id;
  std::optional<std::string> client_id;
};
struct NeedsPassword {};
struct NeedsSslPassword {};
struct NeedsPasswordAndSslPassword {};
struct NeedsSshPassword {};
struct NeedsSshPrivateKeyPassphrase {};
struct NeedsSshCredentials {};
struct GenericError {
  std::string message;
};
struct CodeLogicError {
  std::string code;
};
struct ConnectionLost {};
struct OperationCancelledByUser {};
}  // namespace errors

class Error {
 public:
  // Variant order is part of the contract (kind() values).
  enum class Kind : uint8_t {
    SqliteError = 0,
    ArrowError,
    DatabaseNotLoaded,
    NeedsPassword,
    NeedsSslPassword,
    NeedsPasswordAndSslPassword,
    NeedsSshPassword,
    NeedsSshPrivateKeyPassphrase,
    NeedsSshCredentials,
    GenericError,
    CodeLogicError,
    DbError,
    ConnectionError,
    IoError,
    ChdbLibError,
    ConnectionLost,
    OperationCancelledByUser,
  };

  using Payload = std::variant<SqliteError, ArrowError, errors::DatabaseNotLoaded, errors::NeedsPassword,
                               errors::NeedsSslPassword, errors::NeedsPasswordAndSslPassword,
                               errors::NeedsSshPassword, errors::NeedsSshPrivateKeyPassphrase,
                               errors::NeedsSshCredentials, errors::GenericError, errors::CodeLogicError,
                               result::Error, result::ConnectionError, IoError, chdb_lib::Error,
                               errors::ConnectionLost, errors::OperationCancelledByUser>;

  // Wrapping variants are built straight from the wrapped error:
  // `Error e = io_error;`, `return result::Error(...)`.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Payload, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, Error>>>
  Error(V&& v) : payload_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  static Error generic(std::string message) { return errors::GenericError{std::move(message)}; }
  static Error code_logic(std::string code) { return errors::CodeLogicError{std::move(code)}; }
  static Error database_not_loaded(std::string connection_id, std::optional<std::string> client_id) {
    return errors::DatabaseNotLoaded{std::move(connection_id), std::move(client_id)};
  }
  static Error needs_password() { return errors::NeedsPassword{}; }
  static Error needs_ssl_password() { return errors::NeedsSslPassword{}; }
  static Error needs_password_and_ssl_password() { return errors::NeedsPasswordAndSslPassword{}; }
  static Error needs_ssh_password() { return errors::NeedsSshPassword{}; }
  static Error needs_ssh_private_key_passphrase() { return errors::NeedsSshPrivateKeyPassphrase{}; }
  static Error needs_ssh_credentials() { return errors::NeedsSshCredentials{}; }
  static Error connection_lost() { return errors::ConnectionLost{}; }
  static Error operation_cancelled_by_user() { return errors::OperationCancelledByUser{}; }
  // IoError from an errno value / the current errno.
  static Error io_errno(int err) { return IoError::from_errno(err); }
  static Error io_last() { return IoError::last_os_error(); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is(Kind k) const { return kind() == k; }
  const Payload& payload() const { return payload_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&payload_); }

  // Marks an outcome the caller asks about and meets in ordinary use (no
  // saved secret, no file to remove, no update host set): the call still
  // fails with this error, but the log records it as no fault.
  Error expected() && {
    expected_ = true;
    return std::move(*this);
  }
  bool is_expected() const { return expected_; }

  // The text the front end sees.
  std::string display() const;
  // Variant name, then the payloads in debug form in round brackets.
  std::string debug() const;
  // The JSON form: a JSON string holding the display text.
  nlohmann::json to_json() const;

  // Name of the variant ("GenericError", "ConnectionLost", ...).
  static const char* kind_name(Kind kind);

 private:
  Payload payload_;
  bool expected_ = false;
};

// The OS error of a failed spawn or write in its debug form (the IoError's
// own, without the variant around it); any other error's debug form.
std::string os_error_debug(const Error& e);

// Turns a failed command's error into the value its call is rejected with:
// the JSON string of the display text. Never fails.
nlohmann::json into_ipc_error(Error error);

}  // namespace veltrane

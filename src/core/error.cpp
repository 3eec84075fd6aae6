/*
 * Turns the error variant into its two texts, and the display text into JSON for the front end.
 * Both texts come from visiting the payload: one visitor writes the whole display text, the other
 * only the payload's debug form, which is then wrapped in the variant's name. Nested library
 * errors supply their own text, while variants without data get fixed words. Nothing is kept
 * between calls except a constant table of names, which has to stay in step with the enum.
 */
#include "core/error.hpp"

#include "core/debug_string.hpp"
#include "core/utf8.hpp"

namespace veltrane {

namespace {

// Has no catch-all overload, so a variant added to the payload does not compile until its display
// text is written here.
struct DisplayVisitor {
  std::string operator()(const SqliteError& e) const { return e.display(); }
  std::string operator()(const ArrowError& e) const { return e.display(); }
  std::string operator()(const errors::DatabaseNotLoaded& e) const {
    return "client " + debug_optional(e.client_id) + " for database " + e.connection_id + " not loaded";
  }
  std::string operator()(const errors::NeedsPassword&) const { return "password_has_to_be_entered"; }
  std::string operator()(const errors::NeedsSslPassword&) const { return "sslpassword_has_to_be_entered"; }
  std::string operator()(const errors::NeedsPasswordAndSslPassword&) const {
    return "password_and_sslpassword_has_to_be_entered";
  }
  std::string operator()(const errors::NeedsSshPassword&) const { return "ssh_password_has_to_be_entered"; }
  std::string operator()(const errors::NeedsSshPrivateKeyPassphrase&) const {
    return "ssh_private_key_passphrase_has_to_be_entered";
  }
  std::string operator()(const errors::NeedsSshCredentials&) const { return "ssh_credentials_have_to_be_entered"; }
  std::string operator()(const errors::GenericError& e) const { return e.message; }
  std::string operator()(const errors::CodeLogicError& e) const {
    return "An unexpected error occurred. (Veltrane error code: [" + e.code + "])";
  }
  std::string operator()(const result::Error& e) const { return e.display(); }
  std::string operator()(const result::ConnectionError& e) const { return e.display(); }
  std::string operator()(const IoError& e) const { return e.display(); }
  std::string operator()(const chdb_lib::Error& e) const { return e.display(); }
  std::string operator()(const errors::ConnectionLost&) const { return "connection lost"; }
  std::string operator()(const errors::OperationCancelledByUser&) const { return "operation_cancelled_by_user"; }
};

struct DebugPayload {
  // Empty result: a variant without payload.
  std::string operator()(const SqliteError& e) const { return e.debug(); }
  std::string operator()(const ArrowError& e) const { return e.debug(); }
  std::string operator()(const errors::DatabaseNotLoaded& e) const {
    return debug_quoted(e.connection_id) + ", " + debug_optional(e.client_id);
  }
  std::string operator()(const errors::GenericError& e) const { return debug_quoted(e.message); }
  std::string operator()(const errors::CodeLogicError& e) const { return debug_quoted(e.code); }
  std::string operator()(const result::Error& e) const { return e.debug(); }
  std::string operator()(const result::ConnectionError& e) const { return e.debug(); }
  std::string operator()(const IoError& e) const { return e.debug(); }
  std::string operator()(const chdb_lib::Error& e) const { return e.debug(); }
  // Plain overloads win over a template on an equal match, so this catches just the types not
  // listed above. A new variant that carries data needs its own overload, or its debug form
  // silently shrinks to the bare name.
  template <class Unit> std::string operator()(const Unit&) const { return {}; }
};

}  // namespace

const char* Error::kind_name(Kind kind) {
  // Indexed by the numeric value of the kind, which is the payload's variant index, so the order
  // here must follow both the enum and the variant. DbError, for example, is index 11, where the
  // variant holds result::Error.
  static const char* names[] = {"SqliteError",
                                "ArrowError",
                                "DatabaseNotLoaded",
                                "NeedsPassword",
                                "NeedsSslPassword",
                                "NeedsPasswordAndSslPassword",
                                "NeedsSshPassword",
                                "NeedsSshPrivateKeyPassphrase",
                                "NeedsSshCredentials",
                                "GenericError",
                                "CodeLogicError",
                                "DbError",
                                "ConnectionError",
                                "IoError",
                                "ChdbLibError",
                                "ConnectionLost",
                                "OperationCancelledByUser"};
  return names[static_cast<size_t>(kind)];
}

std::string Error::display() const { return std::visit(DisplayVisitor{}, payload_); }

std::string os_error_debug(const Error& e) {
  if (const auto* io = e.get_if<IoError>()) return io->debug();
  return e.debug();
}

std::string Error::debug() const {
  std::string inner = std::visit(DebugPayload{}, payload_);
  std::string out = kind_name(kind());
  // An empty generic message still prints as GenericError(""), because its quotes make the inner
  // text non-empty. Connection c1 with client w gives DatabaseNotLoaded("c1", Some("w")).
  if (!inner.empty()) out += "(" + inner + ")";
  return out;
}

nlohmann::json Error::to_json() const {
  // The JSON writer needs valid UTF-8; library texts may not be.
  return nlohmann::json(lossy_utf8(display()));
}

nlohmann::json into_ipc_error(Error error) {
  // Building the JSON allocates and may throw; the exception's own text then takes the place of
  // the error's.
  try {
    nlohmann::json v = error.to_json();
    return v;
  } catch (const std::exception& e) {
    return nlohmann::json(lossy_utf8(e.what()));
  }
}

}  // namespace veltrane

// Driver-level errors of the PostgreSQL and MySQL connection layers:
// `result::Error` for statements and `result::ConnectionError` for opening a
// connection. Plain header-only values (copies share only immutable parts);
// their display texts are what the front end finally sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/debug_string.hpp"

namespace result {

// Holds a failed statement or connection attempt as a value and turns it into text. Error and
// ConnectionError each wrap a variant; `display` gives the message alone, while `debug` also names
// the variant and shows more of its contents. A database error takes both texts from a shared
// DatabaseErrorInformation object. RollbackErrorOnCommit and CouldntSetupConfiguration contain
// further errors, so their texts are built by calling the same methods on those.
enum class DatabaseErrorKind : uint8_t {
  UniqueViolation = 0,
  ForeignKeyViolation = 1,
  UnableToSendCommand = 2,
  SerializationFailure = 3,
  ReadOnlyTransaction = 4,
  NotNullViolation = 5,
  CheckViolation = 6,
  ClosedConnection = 7,
  Unknown = 8,
};

inline const char* database_error_kind_name(DatabaseErrorKind kind) {
  switch (kind) {
    case DatabaseErrorKind::UniqueViolation: return "UniqueViolation";
    case DatabaseErrorKind::ForeignKeyViolation: return "ForeignKeyViolation";
    case DatabaseErrorKind::UnableToSendCommand: return "UnableToSendCommand";
    case DatabaseErrorKind::SerializationFailure: return "SerializationFailure";
    case DatabaseErrorKind::ReadOnlyTransaction: return "ReadOnlyTransaction";
    case DatabaseErrorKind::NotNullViolation: return "NotNullViolation";
    case DatabaseErrorKind::CheckViolation: return "CheckViolation";
    case DatabaseErrorKind::ClosedConnection: return "ClosedConnection";
    case DatabaseErrorKind::Unknown: return "Unknown";
  }
  // Reached only by a value outside the enumerators, such as a cast from 9. Without a default
  // label in the switch, compilers can warn when a new kind has no case.
  return "Unknown";
}

// How a database error describes itself. `message` is always present.
class DatabaseErrorInformation {
 public:
  // Lets an implementation be destroyed through a pointer to this base.
  virtual ~DatabaseErrorInformation() = default;
  virtual std::string message() const = 0;
  // The optional parts default to none, so an implementation overrides just those it can supply.
  // None means not available, which differs from an empty text.
  virtual std::optional<std::string> details() const { return std::nullopt; }
  virtual std::optional<std::string> hint() const { return std::nullopt; }
  virtual std::optional<std::string> table_name() const { return std::nullopt; }
  virtual std::optional<std::string> column_name() const { return std::nullopt; }
  virtual std::optional<std::string> constraint_name() const { return std::nullopt; }
  virtual std::optional<int32_t> statement_position() const { return std::nullopt; }
  // Shows the message alone; an implementation that wants its details or hint in debug output has
  // to override this.
  virtual std::string debug() const { return veltrane::debug_quoted(message()); }
};

// A plain owned text: messages of the client libraries and fixed texts.
class TextErrorInformation final : public DatabaseErrorInformation {
 public:
  explicit TextErrorInformation(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// An owned error of any kind, kept as its display and debug texts.
struct OpaqueError {
  // Both texts are fixed when the struct is filled. The original error is not kept, so code cannot
  // branch on its type later.
  std::string display;
  std::string debug;
};

// Declared early because RollbackErrorOnCommit refers to Error before it is defined. A shared_ptr
// may name an incomplete type; holding an Error directly would make the type contain itself.
class Error;

namespace variants {
struct InvalidCString {
  size_t nul_position = 0;
  // Shown only by `debug`; `display` gives just the position.
  std::string bytes;
};
struct DatabaseError {
  // Does not influence `display`, which shows only the message of `info`; callers read the kind to
  // tell the cases apart.
  DatabaseErrorKind kind = DatabaseErrorKind::Unknown;
  // May be null: `display` is then empty and `debug` prints a pair of quotes in its place. The
  // object is const because copies of the error share it.
  std::shared_ptr<const DatabaseErrorInformation> info;
};
struct NotFound {};
struct QueryBuilderError { OpaqueError error; };
struct DeserializationError { OpaqueError error; };
struct SerializationError { OpaqueError error; };
struct RollbackErrorOnCommit {
  // Both pointers must be set, since `display` and `debug` read through them unchecked;
  // rollback_error_on_commit fills both.
  std::shared_ptr<const Error> rollback_error;
  std::shared_ptr<const Error> commit_error;
};
// The empty structs carry no data: which alternative the payload holds is the whole information.
struct RollbackTransaction {};
struct AlreadyInTransaction {};
struct NotInTransaction {};
struct BrokenTransactionManager {};
}  // namespace variants

class Error {
 public:
  using Payload = std::variant<variants::InvalidCString, variants::DatabaseError, variants::NotFound,
                               variants::QueryBuilderError, variants::DeserializationError,
                               variants::SerializationError, variants::RollbackErrorOnCommit,
                               variants::RollbackTransaction, variants::AlreadyInTransaction,
                               variants::NotInTransaction, variants::BrokenTransactionManager>;

  // Not explicit, so a function returning Error can simply return variants::NotFound{}. The
  // condition removes this template for Error itself; otherwise it would be a better match than
  // the copy constructor for a non-const Error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Payload, V&&>>>
  Error(V&& v) : payload_(std::forward<V>(v)) {}  // NOLINT: every variant converts

  static Error invalid_c_string(size_t nul_position, std::string bytes) {
    return variants::InvalidCString{nul_position, std::move(bytes)};
  }
  // A database error whose information is just a text.
  static Error database(DatabaseErrorKind kind, std::string message) {
    return variants::DatabaseError{kind, std::make_shared<TextErrorInformation>(std::move(message))};
  }
  // For information that has more than a text, such as a hint or a constraint name. The object is
  // shared, not copied.
  static Error database(DatabaseErrorKind kind, std::shared_ptr<const DatabaseErrorInformation> info) {
    return variants::DatabaseError{kind, std::move(info)};
  }
  // Both parameters have the same type, so swapped arguments still compile but give a misleading
  // message. The rollback's failure comes first, although the commit failed before it.
  static Error rollback_error_on_commit(Error rollback_error, Error commit_error) {
    return variants::RollbackErrorOnCommit{std::make_shared<const Error>(std::move(rollback_error)),
                                           std::make_shared<const Error>(std::move(commit_error))};
  }

  const Payload& payload() const { return payload_; }
  // Null when the payload holds another alternative. The pointer refers into this error, so it
  // must not outlive it; a type that is not an alternative does not compile.
  template <class V> const V* get_if() const { return std::get_if<V>(&payload_); }

  std::string display() const {
    using namespace variants;
    // std::visit needs an overload for every alternative, so a variant added to Payload does not
    // compile until it has a text here and in `debug`.
    struct V {
      std::string operator()(const InvalidCString& e) const {
        return "nul byte found in provided data at position: " + std::to_string(e.nul_position);
      }
      std::string operator()(const DatabaseError& e) const { return e.info ? e.info->message() : std::string(); }
      std::string operator()(const NotFound&) const { return "Record not found"; }
      std::string operator()(const QueryBuilderError& e) const { return e.error.display; }
      std::string operator()(const DeserializationError& e) const { return e.error.display; }
      std::string operator()(const SerializationError& e) const { return e.error.display; }
      std::string operator()(const RollbackErrorOnCommit& e) const {
        // With a rollback error "A" and a commit error "B" this reads: Transaction rollback
        // failed: A (rollback attempted because of failure to commit: B).
        return "Transaction rollback failed: " + e.rollback_error->display() +
               " (rollback attempted because of failure to commit: " + e.commit_error->display() + ")";
      }
      std::string operator()(const RollbackTransaction&) const {
        return "The transaction was rolled back on request";
      }
      std::string operator()(const AlreadyInTransaction&) const {
        return "Cannot perform this operation while a transaction is open";
      }
      std::string operator()(const NotInTransaction&) const {
        return "Cannot perform this operation outside of a transaction";
      }
      std::string operator()(const BrokenTransactionManager&) const { return "The transaction manager is broken"; }
    };
    return std::visit(V{}, payload_);
  }

  std::string debug() const {
    using namespace variants;
    struct V {
      std::string operator()(const InvalidCString& e) const {
        return "InvalidCString(NulError(" + std::to_string(e.nul_position) + ", " + bytes_debug(e.bytes) + "))";
      }
      std::string operator()(const DatabaseError& e) const {
        // Without information and with the default kind the result is DatabaseError(Unknown, "").
        return std::string("DatabaseError(") + database_error_kind_name(e.kind) + ", " +
               (e.info ? e.info->debug() : std::string("\"\"")) + ")";
      }
      std::string operator()(const NotFound&) const { return "NotFound"; }
      std::string operator()(const QueryBuilderError& e) const { return "QueryBuilderError(" + e.error.debug + ")"; }
      std::string operator()(const DeserializationError& e) const {
        return "DeserializationError(" + e.error.debug + ")";
      }
      std::string operator()(const SerializationError& e) const {
        return "SerializationError(" + e.error.debug + ")";
      }
      std::string operator()(const RollbackErrorOnCommit& e) const {
        // Each nested error prints its own debug form, so errors nested deeper appear in full too.
        return "RollbackErrorOnCommit { rollback_error: " + e.rollback_error->debug() +
               ", commit_error: " + e.commit_error->debug() + " }";
      }
      std::string operator()(const RollbackTransaction&) const { return "RollbackTransaction"; }
      std::string operator()(const AlreadyInTransaction&) const { return "AlreadyInTransaction"; }
      std::string operator()(const NotInTransaction&) const { return "NotInTransaction"; }
      std::string operator()(const BrokenTransactionManager&) const { return "BrokenTransactionManager"; }
      // Lists the bytes as decimal numbers, which keeps a nul byte visible: the letter a followed
      // by a nul gives [97, 0], and no bytes give [].
      static std::string bytes_debug(const std::string& bytes) {
        std::string out = "[";
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (i) out += ", ";
          // Plain char may be signed, and the byte 0xFF would then print as -1 instead of 255.
          out += std::to_string(static_cast<unsigned char>(bytes[i]));
        }
        return out + "]";
      }
    };
    return std::visit(V{}, payload_);
  }

 private:
  // Set by construction or assignment of the whole error; the accessors give only const access.
  Payload payload_;
};

namespace connection_variants {
// A type of its own with the same fields as variants::InvalidCString, so neither converts to the
// other by itself.
struct InvalidCString {
  size_t nul_position = 0;
  std::string bytes;
};
struct BadConnection { std::string message; };
struct InvalidConnectionUrl { std::string message; };
// Held by value, which works because Error is complete here and does not refer back to
// ConnectionError.
struct CouldntSetupConfiguration { Error error; };
}  // namespace connection_variants

class ConnectionError {
 public:
  using Payload = std::variant<connection_variants::InvalidCString, connection_variants::BadConnection,
                               connection_variants::InvalidConnectionUrl,
                               connection_variants::CouldntSetupConfiguration>;

  // Converts from the connection variants in the same way as Error does from its own, which lets
  // the factories below return a bare variant struct.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Payload, V&&>>>
  ConnectionError(V&& v) : payload_(std::forward<V>(v)) {}  // NOLINT

  static ConnectionError bad_connection(std::string message) {
    return connection_variants::BadConnection{std::move(message)};
  }
  static ConnectionError invalid_connection_url(std::string message) {
    return connection_variants::InvalidConnectionUrl{std::move(message)};
  }
  // Keeps the Error whole, so a caller can reach its kind and information through
  // get_if<CouldntSetupConfiguration>.
  static ConnectionError couldnt_setup_configuration(Error error) {
    return connection_variants::CouldntSetupConfiguration{std::move(error)};
  }

  const Payload& payload() const { return payload_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&payload_); }

  std::string display() const {
    using namespace connection_variants;
    struct V {
      std::string operator()(const InvalidCString& e) const {
        return "nul byte found in provided data at position: " + std::to_string(e.nul_position);
      }
      // The message passes through without a prefix, so a bad connection and an invalid URL with
      // the same text display alike; `debug` or get_if tells them apart.
      std::string operator()(const BadConnection& e) const { return e.message; }
      std::string operator()(const InvalidConnectionUrl& e) const { return e.message; }
      std::string operator()(const CouldntSetupConfiguration& e) const { return e.error.display(); }
    };
    return std::visit(V{}, payload_);
  }

  std::string debug() const {
    using namespace connection_variants;
    struct V {
      std::string operator()(const InvalidCString& e) const {
        // Builds the statement-level variant from the same fields, so both kinds of error print
        // one form and the byte listing exists once.
        return Error(variants::InvalidCString{e.nul_position, e.bytes}).debug();
      }
      std::string operator()(const BadConnection& e) const {
        return "BadConnection(" + veltrane::debug_quoted(e.message) + ")";
      }
      std::string operator()(const InvalidConnectionUrl& e) const {
        return "InvalidConnectionUrl(" + veltrane::debug_quoted(e.message) + ")";
      }
      std::string operator()(const CouldntSetupConfiguration& e) const {
        // The inner error keeps its own debug form: a NotFound inside gives
        // CouldntSetupConfiguration(NotFound).
        return "CouldntSetupConfiguration(" + e.error.debug() + ")";
      }
    };
    return std::visit(V{}, payload_);
  }

 private:
  Payload payload_;
};

}  // namespace result

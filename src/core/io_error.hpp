// Operating-system input/output error carried by `Error::IoError`.
// Either an error number (displayed as the system's text plus
// " (os error N)") or a kind with a message of its own.
#pragma once

#include <string>

namespace veltrane {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_of_errno(int err);

class IoError {
 public:
  // From an error number (errno).
  static IoError from_errno(int err);
  // From the current errno.
  static IoError last_os_error();
  // An error that carries its own message.
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  // 0 when the error carries its own message.
  int raw_os_error() const { return errno_; }
  const std::string& message() const { return message_; }

  // "No such file or directory (os error 2)" or the own message.
  std::string display() const;
  // `Os { code: 2, kind: NotFound, message: "..." }` or `Custom { kind: ..., error: "..." }`.
  std::string debug() const;

 private:
  IoError(IoErrorKind kind, int err, std::string message)
      : kind_(kind), errno_(err), message_(std::move(message)) {}
  IoErrorKind kind_;
  int errno_;
  std::string message_;
};

}  // namespace veltrane

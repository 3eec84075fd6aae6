/*
 * Turns errno values into portable kinds and renders errors as text. A nonzero errno_ marks a
 * system error, whose text is looked up when it is displayed; with errno_ at 0 the stored message
 * is used. The factories set up one form or the other, and display and debug branch on that same
 * field.
 */
#include "core/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "core/debug_string.hpp"

namespace veltrane {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so that a compiler
  // can warn of a kind left out.
  return "Other";
}

// Several numbers may share a kind, so IoError keeps the number beside it. InvalidData and
// UnexpectedEof come from no number here and have to be given to `custom`.
IoErrorKind io_error_kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) { return IoError(io_error_kind_of_errno(err), err, {}); }
// Must be called right after the failed call, since a library call in between may change errno.
IoError IoError::last_os_error() { return from_errno(errno); }
IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

static std::string errno_text(int err) {
  // The buffer is local, so threads can ask for texts at the same time.
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error");
}

std::string IoError::display() const {
  if (errno_ != 0) return errno_text(errno_) + " (os error " + std::to_string(errno_) + ")";
  return message_;
}

std::string IoError::debug() const {
  if (errno_ != 0) {
    return "Os { code: " + std::to_string(errno_) + ", kind: " + io_error_kind_name(kind_) +
           ", message: " + debug_quoted(errno_text(errno_)) + " }";
  }
  return std::string("Custom { kind: ") + io_error_kind_name(kind_) + ", error: " + debug_quoted(message_) + " }";
}

}  // namespace veltrane

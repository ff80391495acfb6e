// An operating-system failure as a value: what kind of failure it was, the errno it came from, the
// system's own message text, and the context added on the way up ("open /a/b"). Callers decide on
// `kind`, never on the message text. Plain value; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class ErrorKind {
  kNotFound,          // ENOENT
  kAlreadyExists,     // EEXIST, ENOTEMPTY on rename
  kPermissionDenied,  // EACCES, EPERM
  kNotADirectory,     // ENOTDIR
  kIsADirectory,      // EISDIR
  kSymbolicLink,      // ELOOP from O_NOFOLLOW: the final component is a link
  kNoSpace,           // ENOSPC, EDQUOT
  kCrossDevice,       // EXDEV
  kInvalidInput,      // EINVAL, ENAMETOOLONG, bad text
  kUnsupported,       // ENOTSUP, ENOSYS, no such service on this machine
  kInterrupted,       // EINTR, EAGAIN
  kIo,                // EIO and everything else
};

struct Error {
  ErrorKind kind = ErrorKind::kIo;
  int code = 0;         // errno, or 0 when the failure did not come from errno
  std::string message;  // the system's text, e.g. "No such file or directory"
  std::string context;  // what we were doing, e.g. "open /home/a/Korvi/x.txt"

  // "context: message", or just the message when there is no context.
  std::string to_string() const;
  // The text the page gets for a failed file operation: the system's message followed by
  // " (os error N)" when the failure came from errno ("Permission denied (os error 13)"), else
  // the message alone. No context: it would name a path.
  std::string system_text() const;
};

// Kind of an errno value.
ErrorKind kind_from_errno(int code);

// An Error for errno value `code` with the system's message text (strerror_r).
Error error_from_errno(int code, std::string_view context = {});

// An Error that did not come from errno.
Error make_error(ErrorKind kind, std::string message, std::string_view context = {});

}  // namespace platform

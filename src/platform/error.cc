/*
 * Turns errno values into Error values and renders them as text. A failed system call enters
 * through error_from_errno, which gets its kind from kind_from_errno; other failures enter through
 * make_error, which stores code 0. That zero is what later makes system_text leave out the number.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string Error::to_string() const {
  if (context.empty()) return message;
  return context + ": " + message;
}

std::string Error::system_text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

// An errno without a case here, such as EIO or EBUSY, becomes kIo.
ErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::kNotFound;
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::kAlreadyExists;
    case EACCES:
    case EPERM: return ErrorKind::kPermissionDenied;
    case ENOTDIR: return ErrorKind::kNotADirectory;
    case EISDIR: return ErrorKind::kIsADirectory;
    case ELOOP: return ErrorKind::kSymbolicLink;
    case ENOSPC:
    case EDQUOT: return ErrorKind::kNoSpace;
    case EXDEV: return ErrorKind::kCrossDevice;
    case EINVAL:
    case ENAMETOOLONG: return ErrorKind::kInvalidInput;
    case ENOTSUP:
    case ENOSYS: return ErrorKind::kUnsupported;
    case EINTR:
    case EAGAIN: return ErrorKind::kInterrupted;
    default: return ErrorKind::kIo;
  }
}

Error error_from_errno(int code, std::string_view context) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // `message` takes its own copy of the text, so nothing points into `buffer` after the return.
  return Error{kind_from_errno(code), code, text, std::string(context)};
}

Error make_error(ErrorKind kind, std::string message, std::string_view context) {
  return Error{kind, 0, std::move(message), std::string(context)};
}

}  // namespace platform

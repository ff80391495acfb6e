/*
 * Checks that an errno value becomes an error with a kind, the original code and the system's
 * text, with EIO reported as the general I/O kind.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorTest, FromErrnoCarriesKindTextAndContext) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  for (const Case& c : {Case{ENOENT, ErrorKind::kNotFound}, Case{EEXIST, ErrorKind::kAlreadyExists},
                        Case{EACCES, ErrorKind::kPermissionDenied}, Case{ELOOP, ErrorKind::kSymbolicLink},
                        Case{ENOSPC, ErrorKind::kNoSpace}, Case{EIO, ErrorKind::kIo}}) {
    Error e = error_from_errno(c.code, "open /x");
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.to_string(), "open /x: " + e.message);
  }
  // Without a context the text stands alone, with no leading colon.
  EXPECT_EQ(error_from_errno(ENOENT).to_string(), "No such file or directory");
}

}  // namespace
}  // namespace platform

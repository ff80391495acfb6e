#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ProcessRunning, TellsALiveProcessFromOneThatEndedAndFromIdsOfNoProcess) {
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_TRUE(process_running(1));  // another user's process: not ours to signal, but running
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_running(child));
  for (const std::int64_t none : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(process_running(none)) << none;
  }
}

}  // namespace
}  // namespace platform

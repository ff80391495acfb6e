/*
 * Checks how process ids are judged and how they are carried in the names of temporary files.
 * Liveness is asked of the real system, with this process, process 1 and a forked child. The
 * leftover rule takes its liveness check as an argument, so it runs on made-up ids.
 */
#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace platform {
namespace {

TEST(ProcessRunning, TellsALiveProcessFromOneThatEndedAndFromIdsOfNoProcess) {
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_TRUE(process_running(1));  // another user's process: not ours to signal, but running
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the parent's exit handlers or flushing its copied output
  // buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  // An ended child keeps its id as a zombie until it is reaped, so the check below must come after
  // this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_running(child));
  // 0 and -1 address groups of processes in kill(), and 1 << 40 cut to 32 bits would become 0.
  for (const std::int64_t none : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(process_running(none)) << none;
  }
}

// Only another process's file whose process has ended is a leftover; without a way to ask, no
// other process counts as running.
TEST(LeftByEndedProcess, IsAnotherProcesssThatNoLongerRuns) {
  const auto running = [](std::int64_t pid) { return pid == 31; };
  EXPECT_TRUE(left_by_ended_process(30, 7, running));
  EXPECT_FALSE(left_by_ended_process(31, 7, running));
  // running(7) is false here, so only the match with the own id makes this no leftover.
  EXPECT_FALSE(left_by_ended_process(7, 7, running));
  EXPECT_TRUE(left_by_ended_process(31, 7, std::function<bool(std::int64_t)>()));
  EXPECT_FALSE(left_by_ended_process(7, 7, std::function<bool(std::int64_t)>()));
}

TEST(ProcessTempName, OwnerIsReadFromExactlyTheNamesMade) {
  EXPECT_EQ(process_temp_name(".t-", 42, {}), ".t-42");
  EXPECT_EQ(process_temp_name(".t-", 42, {0, 18446744073709551615u}), ".t-42-0-18446744073709551615");
  EXPECT_EQ(process_temp_owner(process_temp_name(".t-", 42, {7}), ".t-", 1), 42);
  struct Case {
    std::string name;
    std::size_t more;
    std::optional<std::int64_t> owner;
  };
  // `more` is the exact count of numbers after the owner: ".t-42-1" yields 42 with 1, nothing with
  // 0.
  const Case cases[] = {
      {".t-42", 0, 42},
      {".t-42-1", 1, 42},
      {".t-0042-1", 1, 42},
      {".t-42-1", 0, std::nullopt},
      {".t-42", 1, std::nullopt},
      {".t-42-1-2", 1, std::nullopt},
      {".t-42-", 1, std::nullopt},
      {".t--1", 1, std::nullopt},
      {".t-x-1", 1, std::nullopt},
      {".t-4x-1", 1, std::nullopt},
      {".t-42-1.txt", 1, std::nullopt},
      {".t-+42-1", 1, std::nullopt},
      {"a.t-42-1", 1, std::nullopt},
      {".T-42-1", 1, std::nullopt},
      {".t-99999999999999999999-1", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process_temp_owner(c.name, ".t-", c.more), c.owner);
  }
}

}  // namespace
}  // namespace platform

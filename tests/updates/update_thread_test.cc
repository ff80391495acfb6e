/*
 * Runs the body of the update thread directly in the test, with a scripted updater and a clock
 * that only counts, so hours of waiting take no real time. Each check uses up one scripted answer,
 * and the updater records the calls it gets, which shows how far an attempt came: updater, check,
 * download, install, restart. A failed attempt is logged and followed by a six-hour wait. An
 * install ends the loop, so every scripted run here leads to one. A restart follows only if the
 * first attempt installed and restarting is allowed.
 */
#include "updates/update_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "shell/fake/fake_shell.h"
#include "shell/fake/fake_updater.h"

namespace updates {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// A clock that records every sleep asked of it; the first `cut_short` sleeps end after 100 s, as a
// sleep cut short by a signal would. `on_sleep` runs before each sleep (tests change the script).
class ScheduleClock final : public platform::Clock {
 public:
  platform::MonotonicTime monotonic_now() const override { return platform::MonotonicTime{} + elapsed_; }
  int64_t unix_millis() const override { return 0; }
  void sleep_for(platform::Duration d) override {
    // Recorded before the hook and before time moves on, so the list holds what was asked for, not
    // what was slept.
    requests.push_back(std::chrono::duration_cast<seconds>(d));
    if (on_sleep) on_sleep();
    // The counter drops with every sleep. With `cut_short` = 2 and a wait of 21,600 s, the clock
    // reads 100, 200 and then 200 + 21,400 = 21,600.
    elapsed_ += cut_short-- > 0 ? seconds(100) : d;
  }
  seconds elapsed() const { return std::chrono::duration_cast<seconds>(elapsed_); }

  std::vector<seconds> requests;
  int cut_short = 0;
  std::function<void()> on_sleep;

 private:
  platform::Duration elapsed_{};
};

class UpdateThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppBuilder builder;
    // The test keeps its own pointer to the updater, so it can script answers and read calls after
    // the build. The arguments are the ones a restart has to repeat.
    builder.service(updater_).args({"/opt/korvi/korvi", "--background"});
    auto built = shell::fake::FakeShell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
  }

  // Runs the thread's body to its end; returns what it wrote to standard error.
  std::string run(bool restart_allowed = true) {
    ::testing::internal::CaptureStderr();
    // The lambda stands in for may_restart, so no local-files state is needed to choose the
    // answer.
    run_update_thread(*app_, clock_, [restart_allowed](shell::App&) { return restart_allowed; });
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<shell::fake::FakeUpdaterService> updater_ = std::make_shared<shell::fake::FakeUpdaterService>();
  std::unique_ptr<shell::fake::FakeShell> app_;
  ScheduleClock clock_;
};

TEST_F(UpdateThreadTest, AnErrorAtStartIsLoggedAndTheNextAttemptComesSixHoursLater) {
  updater_->script_error("update check failed: Could not connect to server");
  updater_->script_no_update();
  updater_->script_update("1.2.0");
  const std::string log = run();

  EXPECT_EQ(log,
            "[updates] update check failed: Could not connect to server\n"
            "[updates] installing 1.2.0 (running 1.1.3)\n");
  // Attempts fall at 0, 6 and 12 hours: error, no update, install. That makes two waits of 6 ×
  // 3,600 = 21,600 s.
  EXPECT_THAT(clock_.requests, ElementsAre(seconds(21'600), seconds(21'600)));
  // Found by a later attempt: installed, no restart, and the thread ended.
  EXPECT_THAT(updater_->calls(), ElementsAre("updater", "check", "updater", "check", "updater", "check",
                                             "download 1.2.0", "install 1.2.0 (package of 1.2.0)"));
}

TEST_F(UpdateThreadTest, AnInstallByTheFirstAttemptRestartsWithTheOriginalArguments) {
  updater_->script_update("1.2.0");
  run();
  EXPECT_TRUE(clock_.requests.empty());
  // The updater is requested a second time for the restart, after the install has finished.
  EXPECT_THAT(updater_->calls(), ElementsAre("updater", "check", "download 1.2.0", "install 1.2.0 (package of 1.2.0)",
                                             "updater", "restart /opt/korvi/korvi --background"));
}

TEST_F(UpdateThreadTest, DocumentsHandedOverKeepTheRunningVersionUntilTheNextLaunch) {
  updater_->script_update("1.2.0");
  run(/*restart_allowed=*/false);
  EXPECT_TRUE(clock_.requests.empty());
  EXPECT_THAT(updater_->calls(), ElementsAre("updater", "check", "download 1.2.0", "install 1.2.0 (package of 1.2.0)"));
}

TEST_F(UpdateThreadTest, ASleepCutShortSleepsOnForTheRest) {
  clock_.cut_short = 2;
  updater_->script_no_update();
  updater_->script_update("1.2.0");
  run();
  // After each early wake-up only the remainder is requested: 21,600 − 100 = 21,500, then 21,400.
  // The second check waits for the full six hours.
  EXPECT_THAT(clock_.requests, ElementsAre(seconds(21'600), seconds(21'500), seconds(21'400)));
  EXPECT_EQ(clock_.elapsed(), seconds(21'600));
  EXPECT_THAT(updater_->calls(), Not(::testing::Contains(HasSubstr("restart"))));
}

TEST_F(UpdateThreadTest, FailedStepsInstallNothingAndAreTriedAgainLater) {
  updater_->fail_updater("the updater public key is not Base64");
  updater_->script_update("1.2.0");  // taken by the third attempt
  updater_->script_update("1.3.0");
  int sleeps = 0;
  // The hook runs before each wait and sets up the next attempt. Before the first it clears the
  // updater error and makes downloads fail, so the second attempt stops at the download of 1.2.0.
  // Before the second it clears that too, and the third attempt installs 1.3.0.
  clock_.on_sleep = [&] {
    ++sleeps;
    updater_->fail_updater(std::nullopt);
    updater_->fail_download(sleeps == 1 ? std::optional<std::string>("signature verification failed: the package "
                                                                     "does not match its signature")
                                        : std::nullopt);
  };
  const std::string log = run();
  // No "installing 1.2.0" appears: that line is written only after a download has succeeded.
  EXPECT_EQ(log,
            "[updates] the updater public key is not Base64\n"
            "[updates] signature verification failed: the package does not match its signature\n"
            "[updates] installing 1.3.0 (running 1.1.3)\n");
  EXPECT_THAT(updater_->calls(),
              ElementsAre("updater", "updater", "check", "download 1.2.0", "updater", "check", "download 1.3.0",
                          "install 1.3.0 (package of 1.3.0)"));
}

TEST_F(UpdateThreadTest, AnInstallFailureIsLoggedAndRetried) {
  updater_->fail_install("cannot install the update: the program's folder /usr/bin is not writable by this user");
  // Scripted twice because the failed attempt has already used up the first answer.
  updater_->script_update("1.2.0");
  updater_->script_update("1.2.0");
  clock_.on_sleep = [&] { updater_->fail_install(std::nullopt); };
  const std::string log = run();
  // The "installing" line precedes the error, so it announces an install and doesn't confirm one.
  EXPECT_THAT(log, HasSubstr("[updates] installing 1.2.0 (running 1.1.3)\n[updates] cannot install the update: "
                             "the program's folder /usr/bin is not writable by this user\n"));
  EXPECT_THAT(clock_.requests, ElementsAre(seconds(21'600)));
  EXPECT_THAT(updater_->calls(), Not(::testing::Contains(HasSubstr("restart"))));
}

TEST_F(UpdateThreadTest, WithoutAnUpdaterEveryAttemptFails) {
  auto bare = shell::fake::FakeShell::build(shell::AppBuilder{});
  ASSERT_TRUE(bare);
  // Calls a single attempt directly, since a loop without an updater would never reach the install
  // that ends it. The failure comes back as an error value.
  auto result = check_and_install_update(**bare);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the updater service is not registered");
}

}  // namespace
}  // namespace updates

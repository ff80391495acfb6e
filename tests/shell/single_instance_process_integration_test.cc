// The single-instance service as a program start meets it: a first instance that is still starting
// or has stopped (a child process held with SIGSTOP), and a later launch that must then neither run
// as a second instance nor start any service of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/fake/fake_shell.h"
#include "shell/single_instance.h"
#include "support/temp_home.h"

namespace shell::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kIdentifier[] = "com.korvi.instance-test";

// A first instance in a child process that claimed and served, then was stopped, as a process
// that hangs or is held by a debugger is. Killed when this goes.
class StoppedFirst {
 public:
  explicit StoppedFirst(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto claimed = claim(folder, Launch{{"korvi"}, "/"});
      if (!claimed || !std::holds_alternative<std::unique_ptr<FirstInstance>>(*claimed)) std::_Exit(3);
      std::get<std::unique_ptr<FirstInstance>>(*claimed)->serve([](Launch) {});
      (void)!::write(ready[1], "r", 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    claimed_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (claimed_) ::kill(pid_, SIGSTOP);
  }
  ~StoppedFirst() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool claimed() const { return claimed_; }

 private:
  pid_t pid_ = -1;
  bool claimed_ = false;
};

// Says on standard error when it is prepared or started, which a later launch must never get to.
class ProbeService final : public Service {
 public:
  std::string_view name() const override { return "probe"; }
  std::expected<void, std::string> prepare(App&) override {
    std::fputs("[probe] prepared\n", stderr);
    return {};
  }
  std::expected<void, std::string> start(App&) override {
    std::fputs("[probe] started\n", stderr);
    return {};
  }
};

// The launches the service hands on, as on_second_instance receives them.
class Received {
 public:
  SecondInstanceHandler handler() {
    return [this](App&, std::vector<std::string> args, fs::path) {
      std::lock_guard lock(mu_);
      args_.push_back(args.back());
      cv_.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return args_.size() >= count; });
    return args_;
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mu_);
    return args_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> args_;
};

class SingleInstanceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set("XDG_RUNTIME_DIR", (home_.path() / "run").string());
    fs::create_directories(folder_);
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    fs::permissions(folder_, fs::perms::owner_all);
  }

  std::expected<std::unique_ptr<fake::FakeShell>, std::string> build(SecondInstanceHandler handler,
                                                                    std::chrono::milliseconds patience) {
    AppBuilder builder;
    builder.service(make_single_instance(std::move(handler), patience));
    builder.service(std::make_shared<ProbeService>());
    builder.identifier(kIdentifier).args({"korvi", "later.docx"});
    return fake::FakeShell::build(std::move(builder));
  }

  test_support::TempHome home_;
  fs::path folder_ = home_.path() / "run" / kIdentifier;
};

TEST_F(SingleInstanceProcess, ALaterClaimGivesUpOnAStoppedFirstInstanceAfterItsPatience) {
  StoppedFirst first(folder_);
  ASSERT_TRUE(first.claimed());
  const auto started = std::chrono::steady_clock::now();
  auto claimed = claim(folder_, Launch{{"korvi", "a.docx"}, "/"}, 1500ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(*claimed));
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 10s);
}

TEST_F(SingleInstanceProcess, ALaterLaunchWithoutAnAnswerEndsWithOneBeforeAnyServiceStarts) {
  StoppedFirst first(folder_);
  ASSERT_TRUE(first.claimed());
  EXPECT_EXIT(
      {
        (void)build(nullptr, 1s);
        std::fputs("[probe] built\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::Eq("[korvi] another Korvi is running but does not answer\n"));
}

// The application is slow between taking the lock and running its loop: launches made meanwhile
// wait for it, and once the loop runs they reach the handler and the later processes hear that
// they handed over. (The order they arrived in is kept; the single-instance tests show it.)
TEST_F(SingleInstanceProcess, LaunchesWhileTheFirstIsStartingReachItsHandlerOnceItRuns) {
  Received received;
  auto app = build(received.handler(), 5s);
  ASSERT_TRUE(app.has_value()) << app.error();
  std::vector<std::future<std::expected<Claim, std::string>>> later;
  for (const char* name : {"one.docx", "two.docx", "three.docx"}) {
    later.push_back(
        std::async(std::launch::async, [this, name] { return claim(folder_, Launch{{"korvi", name}, "/"}, 20s); }));
  }
  EXPECT_EQ(later.front().wait_for(500ms), std::future_status::timeout);
  EXPECT_THAT(received.now(), ::testing::IsEmpty());
  (*app)->drain();
  for (auto& claimed : later) {
    auto got = claimed.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(std::holds_alternative<HandedOff>(*got));
  }
  EXPECT_THAT(received.wait_for(3), ::testing::UnorderedElementsAre("one.docx", "two.docx", "three.docx"));
}

// An application with nothing to do with later launches still takes them, so they end with 0.
TEST_F(SingleInstanceProcess, AFirstInstanceWithoutAHandlerStillTakesLaterLaunches) {
  auto app = build(nullptr, 5s);
  ASSERT_TRUE(app.has_value()) << app.error();
  (*app)->drain();
  auto claimed = claim(folder_, Launch{{"korvi", "any.docx"}, "/"}, 5s);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOff>(*claimed));
}

}  // namespace
}  // namespace shell::single_instance

// The single-instance hand-off with two claims in one process (each claim opens the lock file
// afresh, so they compete as two processes would) and with raw clients on the socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "support/unprivileged.h"

namespace shell::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the launches a first instance is handed.
class Inbox {
 public:
  // The returned callback points back at this inbox, so no launch may be delivered through it once
  // the inbox is gone.
  std::function<void(Launch)> receiver() {
    return [this](Launch launch) {
      std::lock_guard lock(mu_);
      launches_.push_back(std::move(launch));
      cv_.notify_all();
    };
  }
  // Waits until at least that many launches have arrived in total and returns the last of them, so
  // wait_for(3) gives launches_[2]. Launches that came before the call count too, because the
  // predicate looks at the stored size and not at a notification. A timeout gives nullopt.
  std::optional<Launch> wait_for(std::size_t count, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return launches_.size() >= count; })) return std::nullopt;
    return launches_[count - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return launches_.size();
  }

 private:
  // Guards launches_, which the callback fills while the test thread waits or reads the size.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array.
    char pattern[] = "/tmp/korvi-single-instance-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of the fixture.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Gives null both when the claim fails and when it ends as a hand-off. A failed claim is also
  // recorded as a test failure, while a hand-off is left for the caller's null check to catch.
  std::unique_ptr<FirstInstance> first(const Launch& mine = {{"korvi"}, "/"}) {
    auto claimed = claim(dir_, mine);
    EXPECT_TRUE(claimed.has_value()) << (claimed ? "" : claimed.error());
    if (!claimed || !std::holds_alternative<std::unique_ptr<FirstInstance>>(*claimed)) return nullptr;
    return std::move(std::get<std::unique_ptr<FirstInstance>>(*claimed));
  }

  // A client connected to the instance's socket that has sent nothing yet; -1 when it could not
  // connect.
  int connect_client() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir_ / kSocketName).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends raw bytes as a client, without waiting for the answer; -1 when it could not connect.
  int send_only(const std::string& bytes) {
    int fd = connect_client();
    if (fd < 0) return -1;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    return fd;
  }

  // Sends raw bytes as a client and returns what came back before the instance closed.
  std::string send_raw(const std::string& bytes) { return answer_to(send_only(bytes)); }

  // What came back on client `fd` before the instance closed it.
  static std::string answer_to(int fd) {
    if (fd < 0) return "no connection";
    std::string answer;
    char buffer[64];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
  }

  fs::path dir_;
};

// The threads of this process.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  int value = 0;
  while (status >> key) {
    if (key == "Threads:" && status >> value) return value;
  }
  return -1;
}

TEST(SingleInstanceMessage, EncodesAndRefuses) {
  Launch launch{{"/usr/bin/korvi", "rel/doc.docx", "--background", "ä \"q\""}, "/home/u/work dir"};
  auto back = decode(encode(launch));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, launch);

  for (const char* bad : {"", "not json", "[]", R"({"args": ["a"]})", R"({"args": "a", "cwd": "/"})",
                          R"({"args": [1], "cwd": "/"})", R"({"args": [], "cwd": 3})"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(decode("{").error(), "it is not JSON");
  for (const char* bad : {R"({"args": [{"bytes": "%%"}], "cwd": "/"})", R"({"args": [{"text": "a"}], "cwd": "/"})",
                          R"({"args": [], "cwd": {"bytes": 1}})"}) {
    EXPECT_EQ(decode(bad).error(), "it is not a launch") << bad;
  }
}

// A file name is bytes, not text: a name in another encoding reaches the first instance as it is.
TEST(SingleInstanceMessage, CarriesArgumentsAndFolderAsBytes) {
  for (const Launch& launch :
       {Launch{{"korvi", "caf\xe9.docx"}, "/"}, Launch{{"korvi", "\xff\xfe", "ok"}, "/home/\xe9"}}) {
    auto back = decode(encode(launch));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, launch);
  }
  // Text stays readable as text.
  EXPECT_EQ(encode(Launch{{"korvi", "\xc3\xa4.docx"}, "/w"}), R"({"args":["korvi","ä.docx"],"cwd":"/w"})");
}

TEST_F(SingleInstance, LaterClaimHandsItsLaunchToTheFirst) {
  auto instance = first();
  ASSERT_NE(instance, nullptr);
  Inbox inbox;
  instance->serve(inbox.receiver());

  Launch later{{"/usr/bin/korvi", "/tmp/a.docx", "b.xlsx", "/tmp/caf\xe9.docx"}, "/home/u"};
  auto claimed = claim(dir_, later);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOff>(*claimed));
  auto got = inbox.wait_for(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, later);

  // The folder and its files are the user's alone; the descriptors do not survive an exec.
  EXPECT_EQ(fs::status(dir_ / kSocketName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int cloexec_files = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string().find(dir_.string()) == std::string::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << target;
    ++cloexec_files;
  }
  EXPECT_GE(cloexec_files, 1);

  // Once the first instance has gone, the next claim becomes the first instance.
  instance.reset();
  EXPECT_NE(first(), nullptr);
}

// Between taking the lock and serving, the first instance is still setting up the toolkit and its
// window; launches made meanwhile are read and kept for it, and acknowledged once it serves.
TEST_F(SingleInstance, LaunchesBeforeServingAreKeptAndHandedOnInOrder) {
  auto instance = first();
  ASSERT_NE(instance, nullptr);
  std::vector<Launch> made;
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    made.push_back(Launch{{"korvi", "doc" + std::to_string(i) + ".docx"}, "/w"});
    clients.push_back(send_only(encode(made.back())));
    ASSERT_GE(clients.back(), 0);
  }
  Inbox inbox;
  instance->serve(inbox.receiver());
  for (int fd : clients) EXPECT_EQ(answer_to(fd), "ok");
  ASSERT_TRUE(inbox.wait_for(3).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inbox.wait_for(i + 1), made[i]);

  // Later launches follow the kept ones.
  made.push_back(Launch{{"korvi", "late.docx"}, "/w"});
  auto claimed = claim(dir_, made.back());
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(inbox.wait_for(4), made.back());
}

// A first instance that ends without ever serving (its setup failed) has taken no launch: the
// later process is not told it handed over, and once the lock is free it is the first instance.
TEST_F(SingleInstance, ALaunchKeptByAFirstInstanceThatEndsUnservedIsNotLost) {
  auto instance = first();
  ASSERT_NE(instance, nullptr);
  auto later = std::async(std::launch::async, [&] { return claim(dir_, Launch{{"korvi", "kept.docx"}, "/w"}, 20s); });
  EXPECT_EQ(later.wait_for(1s), std::future_status::timeout);
  instance.reset();
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  auto claimed = later.get();
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<FirstInstance>>(*claimed));
}

// A launch larger than the running instance reads could never be taken: it says so at once
// rather than waiting for an answer that cannot come, and never runs as a first instance.
TEST_F(SingleInstance, ALaunchTooLargeToHandOverIsToldAtOnce) {
  auto instance = first();
  ASSERT_NE(instance, nullptr);
  auto claimed = claim(dir_, Launch{{"korvi", std::string(kMaxMessage, 'a')}, "/"});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<TooLarge>(*claimed));
}

TEST_F(SingleInstance, StaleSocketIsReplaced) {
  {
    // A crashed instance leaves its socket behind, with nobody listening.
    auto crashed = first();
    ASSERT_NE(crashed, nullptr);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir_ / kSocketName).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind fails if the path already exists, so this also shows that the destroyed instance removed
  // its own socket. Closing the descriptor does not unlink the file, which leaves a socket that
  // refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(dir_ / kSocketName));

  auto instance = first();
  ASSERT_NE(instance, nullptr);
  Inbox inbox;
  instance->serve(inbox.receiver());
  auto claimed = claim(dir_, Launch{{"korvi"}, "/"});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOff>(*claimed));
  EXPECT_TRUE(inbox.wait_for(1).has_value());
}

TEST_F(SingleInstance, SimultaneousFirstLaunchesEndWithOneInstance) {
  constexpr int kLaunches = 4;
  std::vector<std::optional<Claim>> claims(kLaunches);
  Inbox inbox;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      // The claim runs outside the lock so that the threads really compete; the mutex covers just
      // the bookkeeping after it.
      auto claimed = claim(dir_, Launch{{"korvi", std::to_string(i)}, "/"});
      ASSERT_TRUE(claimed.has_value()) << claimed.error();
      std::lock_guard lock(mu);
      if (auto* instance = std::get_if<std::unique_ptr<FirstInstance>>(&*claimed)) (*instance)->serve(inbox.receiver());
      // Keeps the first instance alive until all threads are done. If it died with its thread, a
      // slower claim could become first as well and the count below would exceed one.
      claims[i] = std::move(*claimed);
    });
  }
  for (auto& thread : threads) thread.join();
  int firsts = 0;
  for (const auto& claimed : claims) {
    ASSERT_TRUE(claimed.has_value());
    firsts += std::holds_alternative<std::unique_ptr<FirstInstance>>(*claimed) ? 1 : 0;
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_TRUE(inbox.wait_for(kLaunches - 1).has_value());
}

TEST_F(SingleInstance, BadMessagesAreDroppedAndTheInstanceCarriesOn) {
  auto instance = first();
  ASSERT_NE(instance, nullptr);
  Inbox inbox;
  instance->serve(inbox.receiver());

  testing::internal::CaptureStderr();
  EXPECT_EQ(send_raw("not json at all"), "");
  // One byte over the limit is refused for its size, before its content matters.
  EXPECT_EQ(send_raw(std::string(kMaxMessage + 1, ' ')), "");
  // Exactly the limit is still read (and then refused only for what it says).
  EXPECT_EQ(send_raw(std::string(kMaxMessage, ' ')), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvi] dropped a second launch's message: it is not JSON\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[korvi] dropped a second launch's message: it is larger than 1 MiB\n"), std::string::npos) << err;

  // Switching to another user takes root, so this part is skipped in an ordinary run.
  if (geteuid() == 0) {
    // Another user who could reach the socket is refused by its credentials.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
    // Connecting needs search permission on the folder and write permission on the socket. Both
    // are opened here so that the refusal comes from the credential check and not from the file
    // system.
    fs::permissions(dir_ / kSocketName, fs::perms::all);
    testing::internal::CaptureStderr();
    // The prefix shows that the function ran to its end: a refused client gives "answer:", a
    // failed connect "answer:no connection".
    std::string answer = test_support::run_unprivileged([&] { return "answer:" + send_raw(encode({{"x"}, "/"})); });
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "answer:");
    EXPECT_NE(err.find("[korvi] dropped a second launch's message: it came from another user\n"), std::string::npos)
        << err;
  }
  EXPECT_EQ(inbox.size(), 0u);

  EXPECT_EQ(send_raw(encode({{"korvi", "after"}, "/w"})), "ok");
  // The first launch stored is the valid one, so none of the refused messages reached the receiver
  // late.
  auto got = inbox.wait_for(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args.back(), "after");
}

TEST_F(SingleInstance, SlowConnectionsHoldNoThreadsAndAreDroppedAtTheirDeadline) {
  auto instance = first();
  ASSERT_NE(instance, nullptr);
  Inbox inbox;
  instance->serve(inbox.receiver());
  ASSERT_EQ(send_raw(encode({{"korvi", "warm"}, "/"})), "ok");
  ASSERT_TRUE(inbox.wait_for(1).has_value());
  const int threads_before = thread_count();

  testing::internal::CaptureStderr();
  // More connections than are read at once, each dripping its message a byte at a time.
  std::vector<int> drippers;
  for (int i = 0; i < 12; ++i) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
    drippers.push_back(fd);
  }
  // A prompt hand-off gets through meanwhile, and none of the drippers holds a thread.
  Launch later{{"korvi", "prompt"}, "/w"};
  auto claimed = claim(dir_, later);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOff>(*claimed));
  auto got = inbox.wait_for(2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, later);
  EXPECT_LE(thread_count() - threads_before, 2);

  // Dripping on keeps none of them open past its deadline: the instance closes each.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::size_t closed = 0;
  std::vector<bool> open(drippers.size(), true);
  while (closed < drippers.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < drippers.size(); ++i) fds.push_back(pollfd{open[i] ? drippers[i] : -1, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 200) == 0) {
      for (std::size_t i = 0; i < drippers.size(); ++i) {
        if (open[i]) (void)::send(drippers[i], " ", 1, MSG_NOSIGNAL);
      }
      continue;
    }
    for (std::size_t i = 0; i < drippers.size(); ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      char byte;
      if (::recv(drippers[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        open[i] = false;
        ++closed;
      }
    }
  }
  for (int fd : drippers) ::close(fd);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed, drippers.size());
  EXPECT_NE(err.find("[korvi] dropped a second launch's message: too many arrived at once\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[korvi] dropped a second launch's message: it did not arrive in time\n"), std::string::npos)
      << err;
  EXPECT_EQ(inbox.size(), 2u);

  EXPECT_EQ(send_raw(encode({{"korvi", "after"}, "/w"})), "ok");
  got = inbox.wait_for(3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args.back(), "after");
}

}  // namespace
}  // namespace shell::single_instance

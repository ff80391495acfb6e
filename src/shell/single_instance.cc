#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "shell/async.h"
#include "shell/private_folder.h"

namespace shell {
namespace single_instance {

namespace {

using namespace std::chrono_literals;

// How long a later process keeps trying to reach a first instance that holds the lock but is not
// listening yet (it is just starting), and how long either side waits for the other's bytes.
constexpr auto kConnectPatience = 5s;
constexpr auto kIoTimeout = 5s;
// How long the running instance gives a connection to deliver its whole message, and how many
// connections it reads at once.
constexpr auto kMessageDeadline = 5s;
constexpr std::size_t kMaxInFlight = 8;
constexpr char kAck[] = "ok";

void drop_message(std::string_view why) {
  std::fprintf(stderr, "[korvi] dropped a second launch's message: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::unexpected(std::string("the socket path is too long"));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeout(int fd, int option) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count();
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Reads until the peer shuts its side. Nothing when reading fails or more than `limit` bytes come.
enum class ReadResult { kOk, kTooLarge, kFailed };
ReadResult read_all(int fd, std::size_t limit, std::string& out) {
  char buffer[1 << 16];
  while (true) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadResult::kFailed;
    if (got == 0) return ReadResult::kOk;
    if (out.size() + static_cast<std::size_t>(got) > limit) return ReadResult::kTooLarge;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// The listening side, shared by the owner and the listening task.
struct Listener {
  platform::UniqueFd socket;
  platform::UniqueFd wake;  // an eventfd the owner signals when it goes
  std::atomic<bool> stopping{false};
};

// A connection whose message is still arriving.
struct Pending {
  platform::UniqueFd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string message;
};

enum class Step { kMore, kComplete, kDropped };

// Takes what has arrived without waiting; the message is complete once the peer shuts its side.
Step read_available(Pending& pending) {
  char buffer[1 << 16];
  while (true) {
    ssize_t got = ::recv(pending.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kMore;
    if (got < 0) {
      drop_message("it could not be read");
      return Step::kDropped;
    }
    if (got == 0) return Step::kComplete;
    if (pending.message.size() + static_cast<std::size_t>(got) > kMaxMessage) {
      drop_message("it is larger than 1 MiB");
      return Step::kDropped;
    }
    pending.message.append(buffer, static_cast<std::size_t>(got));
  }
}

void deliver(Pending pending, const std::function<void(Launch)>& on_launch) {
  auto launch = decode(pending.message);
  if (!launch) {
    drop_message(launch.error());
    return;
  }
  // The later process ends as soon as it has the acknowledgement; the launch is handled after, on
  // a task of its own, so the listener never waits for it. The two bytes fit any socket buffer.
  (void)::send(pending.fd.get(), kAck, sizeof kAck - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  pending.fd.reset();
  async::spawn([on_launch, launch = std::move(*launch)]() mutable { on_launch(std::move(launch)); });
}

// Milliseconds until the earliest deadline, rounded up; -1 (no limit) without connections.
int poll_timeout(const std::vector<Pending>& pending, std::chrono::steady_clock::time_point now) {
  if (pending.empty()) return -1;
  auto earliest = pending.front().deadline;
  for (const auto& p : pending) earliest = std::min(earliest, p.deadline);
  if (earliest <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count());
}

// One task serves every connection: each must deliver its whole message within kMessageDeadline of
// being accepted, and at most kMaxInFlight are read at once; a further one takes the place of the
// oldest. So connections that send slowly, or not at all, hold neither threads nor descriptors for
// long, and a prompt hand-off always gets its turn.
void listen_for_launches(const std::shared_ptr<Listener>& listener, const std::function<void(Launch)>& on_launch) {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  while (!listener->stopping) {
    fds.clear();
    fds.push_back(pollfd{listener->wake.get(), POLLIN, 0});
    fds.push_back(pollfd{listener->socket.get(), POLLIN, 0});
    for (const auto& p : pending) fds.push_back(pollfd{p.fd.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(pending, std::chrono::steady_clock::now()));
    if (listener->stopping) return;
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(100ms);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = pending.size(); i-- > 0;) {
      Step step = fds[i + 2].revents != 0 ? read_available(pending[i]) : Step::kMore;
      if (step == Step::kMore && now >= pending[i].deadline) {
        drop_message("it did not arrive in time");
        step = Step::kDropped;
      }
      if (step == Step::kComplete) deliver(std::move(pending[i]), on_launch);
      if (step != Step::kMore) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents == 0) continue;
    platform::UniqueFd connection(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A passing shortage (descriptors, memory) must not end the hand-off for good.
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
      drop_message("it came from another user");
      continue;
    }
    if (pending.size() >= kMaxInFlight) {
      drop_message("too many arrived at once");
      pending.erase(pending.begin());  // accepted first, so the oldest
    }
    pending.push_back(Pending{std::move(connection), now + kMessageDeadline, {}});
  }
}

class FirstInstanceImpl final : public FirstInstance {
 public:
  FirstInstanceImpl(platform::UniqueFd lock, std::filesystem::path socket_path, platform::UniqueFd socket)
      : lock_(std::move(lock)), socket_path_(std::move(socket_path)), listener_(std::make_shared<Listener>()) {
    listener_->socket = std::move(socket);
    listener_->wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  ~FirstInstanceImpl() override {
    listener_->stopping = true;
    // Wakes the listening task, which then lets go of the socket.
    if (listener_->wake) {
      const std::uint64_t one = 1;
      (void)!::write(listener_->wake.get(), &one, sizeof one);
    }
    if (listener_->socket) ::shutdown(listener_->socket.get(), SHUT_RDWR);
    if (listener_->socket) ::unlink(socket_path_.c_str());
  }

  void serve(std::function<void(Launch)> on_launch) override {
    if (!listener_->socket || !listener_->wake || serving_) return;
    serving_ = true;
    async::spawn([listener = listener_, on_launch = std::move(on_launch)] { listen_for_launches(listener, on_launch); });
  }

 private:
  platform::UniqueFd lock_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Listener> listener_;
  bool serving_ = false;
};

// Listens on `path`, replacing whatever a crashed instance left there. Only the holder of the lock
// comes here, so nobody else is using the path.
std::expected<platform::UniqueFd, std::string> listen_at(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text("socket"));
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(errno_text("bind"));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  return fd;
}

enum class SendResult { kDelivered, kNobodyListens, kFailed };

SendResult send_to(const std::filesystem::path& path, const std::string& message) {
  auto address = socket_address(path);
  if (!address) return SendResult::kFailed;
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SendResult::kFailed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return (errno == ENOENT || errno == ECONNREFUSED) ? SendResult::kNobodyListens : SendResult::kFailed;
  }
  set_timeout(fd.get(), SO_RCVTIMEO);
  set_timeout(fd.get(), SO_SNDTIMEO);
  if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) return SendResult::kFailed;
  std::string answer;
  if (read_all(fd.get(), 16, answer) != ReadResult::kOk || answer != kAck) return SendResult::kFailed;
  return SendResult::kDelivered;
}

}  // namespace

std::string encode(const Launch& launch) {
  nlohmann::json message = {{"args", launch.args}, {"cwd", launch.working_folder.string()}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Launch, std::string> decode(std::string_view message) {
  auto json = nlohmann::json::parse(message, nullptr, false);
  if (json.is_discarded()) return std::unexpected(std::string("it is not JSON"));
  auto args = json.is_object() ? json.find("args") : json.end();
  auto cwd = json.is_object() ? json.find("cwd") : json.end();
  if (!json.is_object() || args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string()) {
    return std::unexpected(std::string("it is not a launch"));
  }
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::unexpected(std::string("it is not a launch"));
    launch.args.push_back(arg.get<std::string>());
  }
  launch.working_folder = cwd->get<std::string>();
  return launch;
}

std::expected<std::filesystem::path, std::string> instance_folder(const App& app) {
  std::string name = app.identifier().empty() ? std::string("korvi") : app.identifier();
  if (auto folder = private_runtime_folder(name)) return folder;
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error().to_string());
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec) return std::unexpected(fmt::format("make the application data folder: {}", ec.message()));
  return make_private_folder(*data / "single-instance");
}

std::expected<Claim, std::string> claim(const std::filesystem::path& folder, const Launch& mine) {
  const auto lock_path = folder / kLockName;
  const auto socket_path = folder / kSocketName;
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text("open the lock file"));
  const std::string message = encode(mine);
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto socket = listen_at(socket_path);
      if (!socket) {
        // Still the only instance; later launches simply cannot reach it.
        std::fprintf(stderr, "[korvi] second launches cannot be handed over: %s\n", socket.error().c_str());
        return Claim(std::make_unique<FirstInstanceImpl>(std::move(lock), socket_path, platform::UniqueFd()));
      }
      return Claim(std::make_unique<FirstInstanceImpl>(std::move(lock), socket_path, std::move(*socket)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text("take the lock"));
    switch (send_to(socket_path, message)) {
      case SendResult::kDelivered:
        return Claim(HandedOff{});
      case SendResult::kFailed:
        return std::unexpected(std::string("the running instance did not take the launch"));
      case SendResult::kNobodyListens:
        break;  // the holder is starting, or just ending: try the lock again
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("the running instance does not listen"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace single_instance

namespace {

class SingleInstanceService final : public Service {
 public:
  explicit SingleInstanceService(SecondInstanceHandler handler) : handler_(std::move(handler)) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, std::string> prepare(App& app) override {
    auto folder = single_instance::instance_folder(app);
    if (!folder) {
      std::fprintf(stderr, "[korvi] running without the single-instance hand-off: %s\n", folder.error().c_str());
      return {};
    }
    std::error_code ec;
    single_instance::Launch mine{app.args(), std::filesystem::current_path(ec)};
    auto claimed = single_instance::claim(*folder, mine);
    if (!claimed) {
      std::fprintf(stderr, "[korvi] running without the single-instance hand-off: %s\n", claimed.error().c_str());
      return {};
    }
    if (std::holds_alternative<single_instance::HandedOff>(*claimed)) {
      // The running instance has the launch; this process ends before it opens anything.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    first_ = std::move(std::get<std::unique_ptr<single_instance::FirstInstance>>(*claimed));
    return {};
  }

  std::expected<void, std::string> start(App& app) override {
    if (first_ && handler_) {
      first_->serve([handler = handler_, &app](single_instance::Launch launch) {
        handler(app, std::move(launch.args), std::move(launch.working_folder));
      });
    }
    return {};
  }

 private:
  SecondInstanceHandler handler_;
  std::unique_ptr<single_instance::FirstInstance> first_;
};

}  // namespace

std::shared_ptr<Service> make_single_instance(SecondInstanceHandler on_second_instance) {
  return std::make_shared<SingleInstanceService>(std::move(on_second_instance));
}

}  // namespace shell

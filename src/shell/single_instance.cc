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
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/unicode.h"
#include "shell/async.h"
#include "shell/private_folder.h"

namespace shell {
namespace single_instance {

namespace {

using namespace std::chrono_literals;

// How long the running instance gives a connection to deliver its whole message, and how many
// connections it reads at once.
constexpr auto kMessageDeadline = 5s;
constexpr std::size_t kMaxInFlight = 8;
constexpr char kAck[] = "ok";

// The precision bounds the print because a string_view need not end in a null byte.
void drop_message(std::string_view why) {
  std::fprintf(stderr, "[korvi] dropped a second launch's message: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
}

// Reads errno, so call it straight after the call that failed, before anything else can overwrite
// it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Equal length is refused too, since the null byte needs a place: with the 108 bytes Linux gives
  // sun_path, 107 characters is the longest path.
  if (text.size() >= sizeof address.sun_path) return std::unexpected(std::string("the socket path is too long"));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Blocking calls on `fd` give up at `deadline` (at least a millisecond from now: a zero time
// would mean no limit).
void set_deadline(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  left = std::max(left, std::chrono::microseconds(1000));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; without it SIGPIPE would end
    // the process. A send may take only part of the bytes, so the loop goes on with the rest.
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
    // Checked before appending, so `out` never grows past `limit`. With a limit of 16, 10 bytes
    // held and 6 more are accepted, while 10 and 7 give kTooLarge.
    if (out.size() + static_cast<std::size_t>(got) > limit) return ReadResult::kTooLarge;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// The later process ends as soon as it has the acknowledgement. The two bytes fit any socket buffer.
void acknowledge(platform::UniqueFd connection) {
  (void)::send(connection.get(), kAck, sizeof kAck - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A launch that came before there was anyone to hand it to, with the connection it came on.
struct Kept {
  Launch launch;
  platform::UniqueFd connection;
};

// The listening side, shared by the owner and the listening task.
struct Listener {
  platform::UniqueFd socket;
  platform::UniqueFd wake;  // an eventfd the owner signals when it goes
  // Set by the owner's destructor and read by the accepting task on another thread, hence atomic.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  // Launches that arrived before there was anyone to hand them to, in arrival order, still
  // unacknowledged: should this process end before it serves (its setup failed), the later
  // processes see their connections close and try the lock again. Guarded by mu.
  std::vector<Kept> early;
  std::function<void(Launch)> on_launch;  // Guarded by mu. Empty until served.
  // One launch after another, so that they reach the application in the order they came.
  async::Serial deliveries;

  // Hands `launch` on and acknowledges it, or keeps both until serve().
  void hand(Launch launch, platform::UniqueFd connection) {
    std::lock_guard lock(mu);
    if (!on_launch) {
      early.push_back(Kept{std::move(launch), std::move(connection)});
      return;
    }
    acknowledge(std::move(connection));
    pass_on(std::move(launch));
  }

  void serve(std::function<void(Launch)> receiver) {
    std::lock_guard lock(mu);
    if (on_launch || !receiver) return;
    on_launch = std::move(receiver);
    for (Kept& kept : early) {
      acknowledge(std::move(kept.connection));
      pass_on(std::move(kept.launch));
    }
    early.clear();
  }

  // The launches never served go unacknowledged.
  void drop_early() {
    std::lock_guard lock(mu);
    early.clear();
  }

  // With mu held, so that launches queue up in the order they came.
  void pass_on(Launch launch) {
    deliveries.spawn([receiver = on_launch, launch = std::move(launch)]() mutable { receiver(std::move(launch)); });
  }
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

void deliver(Pending pending, Listener& listener) {
  auto launch = decode(pending.message);
  if (!launch) {
    drop_message(launch.error());
    return;
  }
  // The launch is handled after the acknowledgement, on a task of its own, so the listener never
  // waits for it.
  listener.hand(std::move(*launch), std::move(pending.fd));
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
void listen_for_launches(const std::shared_ptr<Listener>& listener) {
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
      if (step == Step::kComplete) deliver(std::move(pending[i]), *listener);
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
  // Starts reading at once: a later launch must not wait while this process sets itself up.
  FirstInstanceImpl(platform::UniqueFd lock, std::filesystem::path socket_path, platform::UniqueFd socket)
      : lock_(std::move(lock)), socket_path_(std::move(socket_path)), listener_(std::make_shared<Listener>()) {
    listener_->socket = std::move(socket);
    listener_->wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listener_->socket && listener_->wake) {
      async::spawn([listener = listener_] { listen_for_launches(listener); });
    }
  }

  ~FirstInstanceImpl() override {
    listener_->stopping = true;
    listener_->drop_early();
    // Wakes the listening task, which then lets go of the socket.
    if (listener_->wake) {
      const std::uint64_t one = 1;
      (void)!::write(listener_->wake.get(), &one, sizeof one);
    }
    if (listener_->socket) ::shutdown(listener_->socket.get(), SHUT_RDWR);
    if (listener_->socket) ::unlink(socket_path_.c_str());
  }

  void serve(std::function<void(Launch)> on_launch) override { listener_->serve(std::move(on_launch)); }

 private:
  platform::UniqueFd lock_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Listener> listener_;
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
  // From here a later process can connect and send although serve() has not run; it waits for its
  // acknowledgement up to kIoTimeout.
  if (::listen(fd.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  return fd;
}

// One attempt to hand `message` over, waiting for the acknowledgement until `deadline`. Anything
// short of it means: try again while the lock is held (the holder may be just ending, or have
// dropped this connection among too many).
bool send_to(const sockaddr_un& address, const std::string& message, std::chrono::steady_clock::time_point deadline) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Before connecting: a holder that has stopped leaves its queue of connections full.
  set_deadline(fd.get(), deadline);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) return false;
  std::string answer;
  return read_all(fd.get(), 16, answer) == ReadResult::kOk && answer == kAck;
}

// A text as the message carries it: itself when it is UTF-8, else its bytes in Base64.
nlohmann::json bytes_value(const std::string& bytes) {
  if (platform::is_valid_utf8(bytes)) return bytes;
  return nlohmann::json{{"bytes", platform::base64_encode(std::string_view(bytes))}};
}

std::optional<std::string> bytes_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  auto bytes = value.find("bytes");
  if (bytes == value.end() || !bytes->is_string()) return std::nullopt;
  auto decoded = platform::base64_decode(bytes->get<std::string>());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::string encode(const Launch& launch) {
  nlohmann::json args = nlohmann::json::array();
  for (const std::string& arg : launch.args) args.push_back(bytes_value(arg));
  nlohmann::json message = {{"args", std::move(args)}, {"cwd", bytes_value(launch.working_folder.native())}};
  return message.dump();
}

std::expected<Launch, std::string> decode(std::string_view message) {
  auto json = nlohmann::json::parse(message, nullptr, false);
  if (json.is_discarded()) return std::unexpected(std::string("it is not JSON"));
  auto args = json.is_object() ? json.find("args") : json.end();
  auto cwd = json.is_object() ? json.find("cwd") : json.end();
  const auto not_a_launch = [] { return std::unexpected(std::string("it is not a launch")); };
  if (!json.is_object() || args == json.end() || !args->is_array() || cwd == json.end()) return not_a_launch();
  Launch launch;
  for (const auto& arg : *args) {
    auto bytes = bytes_of(arg);
    if (!bytes) return not_a_launch();
    launch.args.push_back(std::move(*bytes));
  }
  auto folder = bytes_of(*cwd);
  if (!folder) return not_a_launch();
  launch.working_folder = std::move(*folder);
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

std::expected<Claim, std::string> claim(const std::filesystem::path& folder, const Launch& mine,
                                        std::chrono::milliseconds patience) {
  const auto lock_path = folder / kLockName;
  const auto socket_path = folder / kSocketName;
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text("open the lock file"));
  const std::string message = encode(mine);
  const auto deadline = std::chrono::steady_clock::now() + patience;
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
    // The holder could never listen at such a path either.
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    if (message.size() > kMaxMessage) return Claim(TooLarge{});
    if (send_to(*address, message, deadline)) return Claim(HandedOff{});
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Claim(NoAnswer{});
    // The holder is just ending, or has not bound its socket yet: the lock decides again.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(50ms, deadline - now));
  }
}

}  // namespace single_instance

namespace {

class SingleInstanceService final : public Service {
 public:
  SingleInstanceService(SecondInstanceHandler handler, std::chrono::milliseconds patience)
      : handler_(std::move(handler)), patience_(patience) {}

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, std::string> prepare(App& app) override {
    auto folder = single_instance::instance_folder(app);
    if (!folder) {
      std::fprintf(stderr, "[korvi] running without the single-instance hand-off: %s\n", folder.error().c_str());
      return {};
    }
    std::error_code ec;
    single_instance::Launch mine{app.args(), std::filesystem::current_path(ec)};
    auto claimed = single_instance::claim(*folder, mine, patience_);
    if (!claimed) {
      std::fprintf(stderr, "[korvi] running without the single-instance hand-off: %s\n", claimed.error().c_str());
      return {};
    }
    // Another instance holds the lock: this process ends here, before it opens anything, whether
    // or not the launch got across, so that two never sync the same folders.
    if (std::holds_alternative<single_instance::HandedOff>(*claimed)) end_process(0, nullptr);
    if (std::holds_alternative<single_instance::NoAnswer>(*claimed)) {
      end_process(1, "[korvi] another Korvi is running but does not answer\n");
    }
    if (std::holds_alternative<single_instance::TooLarge>(*claimed)) {
      end_process(1, "[korvi] another Korvi is running, and this launch's arguments are too large to hand to it\n");
    }
    first_ = std::move(std::get<std::unique_ptr<single_instance::FirstInstance>>(*claimed));
    return {};
  }

  // Launches go on to the handler once the event loop runs: by then setup has made the window and
  // the state that the handler works with.
  std::expected<void, std::string> start(App& app) override {
    // Served without a handler too: a later launch is acknowledged only once served.
    if (first_) {
      app.post([first = first_, handler = handler_, &app] {
        first->serve([handler, &app](single_instance::Launch launch) {
          if (handler) handler(app, std::move(launch.args), std::move(launch.working_folder));
        });
      });
    }
    return {};
  }

 private:
  [[noreturn]] static void end_process(int code, const char* line) {
    if (line != nullptr) std::fputs(line, stderr);
    std::fflush(nullptr);
    std::_Exit(code);
  }

  SecondInstanceHandler handler_;
  std::chrono::milliseconds patience_;
  std::shared_ptr<single_instance::FirstInstance> first_;
};

}  // namespace

std::shared_ptr<Service> make_single_instance(SecondInstanceHandler on_second_instance,
                                              std::chrono::milliseconds patience) {
  return std::make_shared<SingleInstanceService>(std::move(on_second_instance), patience);
}

}  // namespace shell

// The single-instance hand-off: the first process of the application holds an exclusive lock and
// listens on a Unix socket beside it; a later process that finds the lock taken sends its arguments
// (program path first) and its working folder to the first as one JSON message, waits for the
// acknowledgement and ends with exit code 0.
//
// The lock file and the socket live in a folder of mode 0700 owned by the user: the identifier's
// folder under $XDG_RUNTIME_DIR, or the folder "single-instance" of the application data folder when
// $XDG_RUNTIME_DIR is unset. Both descriptors are close-on-exec, so a restarted program (execv) can
// take the lock again. The running instance accepts messages only from processes of its own user
// (SO_PEERCRED) and drops, with one line on standard error, a message that is not JSON of the right
// form, is larger than 1 MiB or has not arrived whole within 5 seconds of its connection. One task
// reads all connections, at most 8 at once (a further one takes the place of the oldest), so slow
// or silent connections hold no threads. Without a usable folder or socket the application starts
// as a first instance.
//
// Shell core: no toolkit. The service works in prepare(), before the toolkit is initialised, so a
// later process never opens a window; the first instance starts accepting in start().
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/services.h"

namespace shell {

std::shared_ptr<Service> make_single_instance(SecondInstanceHandler on_second_instance);

namespace single_instance {

inline constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
inline constexpr char kLockName[] = "instance.lock";
inline constexpr char kSocketName[] = "instance.sock";

// What a later launch hands over.
struct Launch {
  std::vector<std::string> args;  // program path first
  std::filesystem::path working_folder;
  bool operator==(const Launch&) const = default;
};

// The one JSON message: {"args": [...], "cwd": "..."}. Bytes that are no UTF-8 are replaced.
std::string encode(const Launch& launch);
// The error says why a message is refused (not JSON, not of the right form).
std::expected<Launch, std::string> decode(std::string_view message);

// The folder of the lock and the socket, made (mode 0700) when missing. Fails when neither
// $XDG_RUNTIME_DIR nor the application data folder gives a folder the user alone owns.
std::expected<std::filesystem::path, std::string> instance_folder(const App& app);

// The first instance: holds the lock and the listening socket until it is destroyed. Any thread.
class FirstInstance {
 public:
  virtual ~FirstInstance() = default;
  // Starts accepting on a task of the async run time. Each accepted message from the same user is
  // acknowledged first and then handed to `on_launch` on a thread of the async run time.
  virtual void serve(std::function<void(Launch)> on_launch) = 0;
};

struct HandedOff {};

// Takes the lock in `folder`, or, when another process holds it, hands `mine` over to that
// process. An error means neither could be done (the caller then runs as a first instance without
// a hand-off).
using Claim = std::variant<std::unique_ptr<FirstInstance>, HandedOff>;
std::expected<Claim, std::string> claim(const std::filesystem::path& folder, const Launch& mine);

}  // namespace single_instance
}  // namespace shell

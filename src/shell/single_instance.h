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
// or silent connections hold no threads.
//
// The first instance reads hand-offs from the moment it holds the lock, while the application is
// still starting, and keeps them until it is ready; a later process therefore never has to guess
// whether the holder is merely slow. Each launch is acknowledged once it is handed on, so one that
// reached a first instance that never got ready (its setup failed) is not lost: the later process
// sees its connection close and tries the lock again. A later process that finds the lock held
// never goes on as a first instance: it keeps trying while the lock is held and, when no
// acknowledgement came within its patience (30 s), ends with exit code 1. Only without a usable
// folder, lock file or socket path does the application start without the hand-off.
//
// Shell core: no toolkit. The service works in prepare(), before the toolkit is initialised, so a
// later process never opens a window; the first instance hands launches on once the event loop
// runs, after setup.
#pragma once

#include <chrono>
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

namespace single_instance {

// How long a later process waits for the running instance to take its launch.
inline constexpr std::chrono::milliseconds kPatience{30'000};
inline constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
inline constexpr char kLockName[] = "instance.lock";
inline constexpr char kSocketName[] = "instance.sock";

// What a later launch hands over.
struct Launch {
  std::vector<std::string> args;  // program path first
  std::filesystem::path working_folder;
  bool operator==(const Launch&) const = default;
};

// The one JSON message: {"args": [...], "cwd": ...}. Each argument and the folder travel as their
// bytes: a JSON string when they are UTF-8, else {"bytes": "<Base64>"}, since a file name need not
// be text.
std::string encode(const Launch& launch);
// The error says why a message is refused (not JSON, not of the right form).
std::expected<Launch, std::string> decode(std::string_view message);

// The folder of the lock and the socket, made (mode 0700) when missing. Fails when neither
// $XDG_RUNTIME_DIR nor the application data folder gives a folder the user alone owns.
std::expected<std::filesystem::path, std::string> instance_folder(const App& app);

// The first instance: holds the lock and the listening socket until it is destroyed, and reads
// launches from the moment it is made, on a task of the async run time; each is acknowledged as
// it is handed on. Any thread.
class FirstInstance {
 public:
  virtual ~FirstInstance() = default;
  // Hands every launch, those that came before this call first, to `on_launch`, one after another
  // in the order they arrived, on a thread of the async run time. Only the first call counts.
  virtual void serve(std::function<void(Launch)> on_launch) = 0;
};

struct HandedOff {};
// Another process holds the lock but took no launch within the patience.
struct NoAnswer {};
// Another process holds the lock, and `mine` is larger than a running instance reads.
struct TooLarge {};

// Takes the lock in `folder`, or, while another process holds it, tries to hand `mine` over to
// that process for up to `patience`. An error means the hand-off cannot work here at all (no lock
// file, no socket path), so the caller runs without it.
using Claim = std::variant<std::unique_ptr<FirstInstance>, HandedOff, NoAnswer, TooLarge>;
std::expected<Claim, std::string> claim(const std::filesystem::path& folder, const Launch& mine,
                                        std::chrono::milliseconds patience = kPatience);

}  // namespace single_instance

// The service: claims in prepare(); a later process ends there (0 handed over, 1 no answer). The
// first hands launches to `on_second_instance` once the event loop runs.
std::shared_ptr<Service> make_single_instance(SecondInstanceHandler on_second_instance,
                                              std::chrono::milliseconds patience = single_instance::kPatience);

}  // namespace shell

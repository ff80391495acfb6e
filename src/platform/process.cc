#include "platform/process.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace platform {

bool process_running(std::int64_t pid) {
  // kill(0) and kill(-n) would ask about process groups, not one process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool left_by_ended_process(std::int64_t owner, std::int64_t self, const std::function<bool(std::int64_t)>& running) {
  return owner != self && !(running && running(owner));
}

std::string process_temp_name(std::string_view prefix, std::int64_t pid, std::initializer_list<std::uint64_t> more) {
  std::string name = fmt::format("{}{}", prefix, pid);
  for (const std::uint64_t n : more) name += fmt::format("-{}", n);
  return name;
}

std::optional<std::int64_t> process_temp_owner(std::string_view name, std::string_view prefix, std::size_t more) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::optional<std::int64_t> owner;
  for (std::size_t part = 0; part <= more; ++part) {
    const std::size_t end = part < more ? name.find('-') : name.size();
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(0, end);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (part == 0) {
      std::int64_t pid = 0;
      const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (ec != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
      owner = pid;
    }
    name.remove_prefix(part < more ? end + 1 : end);
  }
  return owner;
}

}  // namespace platform

// The name of this computer as people know it: shown by the page as the device name and written
// into the names of conflict copies. Reads a few files and calls; starts no process, keeps no
// state and may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Where the name is looked for, in this order: the PRETTY_HOSTNAME of the machine-info file
// (trimmed), the host name (trimmed), the HOSTNAME variable (used untrimmed when it holds more than
// white space), and finally "Computer". Tests replace the sources.
struct ComputerNameSources {
  std::filesystem::path machine_info = "/etc/machine-info";
  // The kernel's host name, none when it cannot be had. Empty function: gethostname.
  std::function<std::optional<std::string>()> host_name;
  // An environment variable, none when unset. Empty function: getenv.
  std::function<std::optional<std::string>(const char* name)> environment;
};

// Never empty, never fails.
std::string computer_name();
std::string computer_name(const ComputerNameSources& sources);

// The value of PRETTY_HOSTNAME in the text of a machine-info file (shell-style assignments, one per
// line, values optionally quoted), none when it is not there.
std::optional<std::string> pretty_hostname_of(std::string_view machine_info);

}  // namespace platform

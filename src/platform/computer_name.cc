/*
 * Finds a display name by trying sources in turn until one yields more than white space. The
 * machine-info text is split into lines and unquoted by pretty_hostname_of, and trimmed_text turns
 * blank results into none so that computer_name moves on to the next source.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/unicode.h"

namespace platform {
namespace {

// A machine-info file is a few short lines; anything bigger is not one.
constexpr std::size_t kMaxMachineInfoBytes = 64 * 1024;

// Undoes shell quoting of an assignment's value: '...' is literal, "..." and bare text take
// backslash escapes.
std::string unquote(std::string_view value) {
  // The value "Lab \"A\"" comes out as Lab "A". Single quotes are tested first because a backslash
  // is literal inside them; a lone backslash at the very end is kept.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (c == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      if (next != '\n') out += next;
    } else if (quote == '"') {
      if (c == '"') quote = 0; else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer, so the text stays terminated even if a long name is cut
  // without a NUL.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> system_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string text(trim_white_space(lossy_utf8(*raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> pretty_hostname_of(std::string_view machine_info) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < machine_info.size()) {
    std::size_t end = machine_info.find('\n', start);
    if (end == std::string_view::npos) end = machine_info.size();
    std::string_view line = machine_info.substr(start, end - start);
    // Advanced before the `continue` lines below, so a skipped line cannot be read again. Without
    // a final newline this becomes size + 1, which ends the loop.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    // The key must open the line, so "export PRETTY_HOSTNAME=x" is not recognised.
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // An empty last assignment also wins and gives an empty string, which trimmed_text later
    // treats as none.
    found = unquote(line);  // the last assignment wins, as in a shell
  }
  return found;
}

std::string computer_name(const ComputerNameSources& sources) {
  if (!sources.machine_info.empty()) {
    if (auto text = read_file(sources.machine_info, kMaxMachineInfoBytes)) {
      if (auto name = trimmed_text(pretty_hostname_of(*text))) return *name;
    }
  }
  if (auto name = trimmed_text(sources.host_name ? sources.host_name() : system_host_name())) return *name;
  auto environment = sources.environment ? sources.environment("HOSTNAME") : system_environment("HOSTNAME");
  // Unlike the two sources above, invalid UTF-8 is rejected here instead of repaired.
  if (environment && is_valid_utf8(*environment) && !trim_white_space(*environment).empty()) {
    return *environment;
  }
  return "Computer";
}

std::string computer_name() { return computer_name(ComputerNameSources{}); }

}  // namespace platform

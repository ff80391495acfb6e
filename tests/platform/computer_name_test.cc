/*
 * Checks how a display name for the computer is found: first the pretty name in a machine-info
 * file, then the host name, then the HOSTNAME variable, and last the word Computer. The parser is
 * tested on text alone. The lookup gets its sources as a path and two functions, so its order can
 * be tested without depending on the machine.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The value is read as in a shell: either kind of quotes is removed and backslash escapes are
// undone. A later assignment wins, leading blanks and a carriage return are dropped, and a
// commented line does not count.
TEST(PrettyHostname, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME=\"Lena's Laptop\"\nCHASSIS=laptop\n", "Lena's Laptop"},
      {"PRETTY_HOSTNAME='Work \"PC\"'\n", "Work \"PC\""},
      {"PRETTY_HOSTNAME=\"a \\\"b\\\" c\"", "a \"b\" c"},
      {"PRETTY_HOSTNAME=My\\ Box\r\n", "My Box"},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
      {"  PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty_hostname_of(c.text), c.value) << c.text;
}

TEST(ComputerName, SourcesInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("korvi-name-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int files = 0;
  // The running number gives each case its own file, because the whole table is built before the
  // first case runs. The temporary stream closes at the end of its statement, so the text is on
  // disk when the path is returned.
  const auto machine_info = [&](const std::string& text) {
    const fs::path path = dir / ("machine-info-" + std::to_string(files++));
    std::ofstream(path) << text;
    return path;
  };
  const auto host = [](std::optional<std::string> name) { return [name] { return name; }; };
  const auto env = [](std::optional<std::string> value) {
    return [value](const char* name) { return std::string(name) == "HOSTNAME" ? value : std::nullopt; };
  };

  struct Case {
    std::string label;
    fs::path machine_info;
    std::optional<std::string> host_name;
    std::optional<std::string> hostname_variable;
    std::string expected;
  };
  // A blank source passes the question on to the next. The pretty name and host name are trimmed,
  // but the variable keeps its blanks, and one that is not UTF-8 is refused.
  const std::vector<Case> cases = {
      {"pretty name, trimmed", machine_info("PRETTY_HOSTNAME=\" Studio One \n\"\n"), "debian", "env", "Studio One"},
      {"blank pretty name", machine_info("PRETTY_HOSTNAME=\"  \"\n"), "debian\n", "env", "debian"},
      {"no machine-info", dir / "missing", "debian", "env", "debian"},
      {"no host name", dir / "missing", std::nullopt, " my host ", " my host "},
      {"blank host name", dir / "missing", "", "box", "box"},
      {"blank variable", dir / "missing", std::nullopt, " \t ", "Computer"},
      {"invalid variable", dir / "missing", std::nullopt, "bad\xFF", "Computer"},
      {"nothing", dir / "missing", std::nullopt, std::nullopt, "Computer"},
  };
  for (const Case& c : cases) {
    ComputerNameSources sources{c.machine_info, host(c.host_name), env(c.hostname_variable)};
    EXPECT_EQ(computer_name(sources), c.expected) << c.label;
  }
  fs::remove_all(dir);
  // The real sources differ between machines, so only a non-empty answer can be expected.
  EXPECT_FALSE(computer_name().empty());
}

}  // namespace
}  // namespace platform

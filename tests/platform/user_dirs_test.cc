// The desktop's download folder as its user-dirs settings name it, read from a user-dirs.dirs in a
// throw-away configuration folder. The settings are read once per process, so each case asks in a
// child process of its own.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// user_download_dir() as a child process with HOME and XDG_CONFIG_HOME below `home` sees it:
// "none", or the path.
std::string download_dir_in_child(const fs::path& home) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    const auto dir = user_download_dir();
    const std::string answer = dir ? dir->string() : "none";
    const bool written = ::write(pipe_fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return answer;
}

TEST(UserDirsTest, DownloadFolderComesFromTheUserDirsSettings) {
  struct Case {
    const char* settings;  // user-dirs.dirs; nullptr: no such file
    std::string expected;  // below the home folder unless absolute; "none" for none
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Skrivbord\"\nXDG_DOWNLOAD_DIR=\"$HOME/Hämtningar\"\n", "Hämtningar"},
      {"# written by the user\nXDG_DOWNLOAD_DIR=\"/srv/shared/incoming\"\n", "/srv/shared/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "none"},
      {nullptr, "none"},
  };
  for (const Case& c : cases) {
    test_support::TempHome home;
    if (c.settings != nullptr) test_support::write_text(home.path() / ".config" / "user-dirs.dirs", c.settings);
    std::string expected = c.expected;
    if (expected != "none" && !expected.starts_with("/")) expected = (home.path() / expected).string();
    if (c.expected.empty()) expected = home.path().string();
    EXPECT_EQ(download_dir_in_child(home.path()), expected) << (c.settings ? c.settings : "(no file)");
  }
}

}  // namespace
}  // namespace platform

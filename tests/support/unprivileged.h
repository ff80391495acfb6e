// run_unprivileged: runs a test body where permission bits are honoured, for tests of folders that
// cannot be opened (mode 000). Root reads everything, so when the tests run as root the body runs in
// a forked child that has switched to the user and group kUnprivilegedId; otherwise it runs here.
// The body reports what it saw as text, which the child sends back through a pipe; anything the
// child must reach has to be reachable by that user. Header only, for any test program.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace test_support {

// The user and group id the child switches to ("nobody" on Debian).
inline constexpr unsigned kUnprivilegedId = 65534;

inline std::string run_unprivileged(const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = (setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0) ? body() : "setuid failed";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace test_support

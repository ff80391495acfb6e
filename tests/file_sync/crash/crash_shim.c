// A preloaded library for the crash-point test: it counts the file-system changes a process makes
// below KORVI_CRASH_ROOT (files opened for writing, writes and flushes to them, renames, removals,
// folders and links made) and ends the process with _exit(99) at change number KORVI_CRASH_AT:
// before it ("before"), after it ("after"), or, for a write, after the first half of its bytes
// ("half"; other changes then end before). With KORVI_CRASH_COUNT_FILE the number of changes made
// is written there when the process exits normally. Writes through descriptors opened elsewhere
// (sockets, pipes, files outside the root) are neither counted nor stopped. KORVI_CRASH_TRACE=1
// lists each change on standard error as it is counted, to find what change N was.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { kBefore, kAfter, kHalf };
enum { kMaxFd = 65536 };

static char root[PATH_MAX];
static size_t root_len;
static long crash_at;
static int mode = kBefore;
static atomic_long changes;
static atomic_char tracked[kMaxFd];
static int trace;

// The next definition of `name`, the one this library stands in front of.
#define REAL(name)                          \
  static __typeof__(&name) real_##name;     \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

__attribute__((constructor)) static void shim_init(void) {
  const char* r = getenv("KORVI_CRASH_ROOT");
  if (r && strlen(r) < sizeof root) {
    strcpy(root, r);
    root_len = strlen(root);
    while (root_len > 1 && root[root_len - 1] == '/') root[--root_len] = 0;
  }
  const char* at = getenv("KORVI_CRASH_AT");
  crash_at = at ? atol(at) : 0;
  const char* m = getenv("KORVI_CRASH_MODE");
  if (m && strcmp(m, "after") == 0) mode = kAfter;
  if (m && strcmp(m, "half") == 0) mode = kHalf;
  const char* t = getenv("KORVI_CRASH_TRACE");
  trace = t && strcmp(t, "1") == 0;
}

static void note(long n, const char* call, int dirfd, const char* path) {
  if (!trace) return;
  char line[PATH_MAX + 96];
  const int size = snprintf(line, sizeof line, "change %ld: %s %d %s\n", n, call, dirfd, path ? path : "");
  REAL(write);
  if (size > 0) (void)real_write(2, line, (size_t)size < sizeof line ? (size_t)size : sizeof line - 1);
}

__attribute__((destructor)) static void shim_report(void) {
  const char* file = getenv("KORVI_CRASH_COUNT_FILE");
  if (!file) return;
  FILE* out = fopen(file, "w");
  if (!out) return;
  fprintf(out, "%ld\n", atomic_load(&changes));
  fclose(out);
}

// Whether `path`, relative to `dirfd`, lies below the root.
static int below_root(int dirfd, const char* path) {
  if (root_len == 0 || path == NULL) return 0;
  char full[PATH_MAX * 2];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n < 0) return 0;
      base[n] = 0;
    }
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  return strncmp(full, root, root_len) == 0 && (full[root_len] == '/' || full[root_len] == 0);
}

static int is_tracked(int fd) { return fd >= 0 && fd < kMaxFd && atomic_load(&tracked[fd]); }

// Counts one change; ends the process when it is the chosen one and the mode says before.
static long change_begins(const char* call, int dirfd, const char* path) {
  const long n = atomic_fetch_add(&changes, 1) + 1;
  note(n, call, dirfd, path);
  if (n == crash_at && mode != kAfter) _exit(99);
  return n;
}

static void change_done(long n) {
  if (n == crash_at) _exit(99);
}

static int writes_file(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static int open_common(int dirfd, const char* path, int flags, mode_t perm) {
  REAL(openat);
  if (!writes_file(flags) || !below_root(dirfd, path)) return real_openat(dirfd, path, flags, perm);
  const long n = change_begins("open", dirfd, path);
  const int fd = real_openat(dirfd, path, flags, perm);
  if (fd >= 0 && fd < kMaxFd) atomic_store(&tracked[fd], 1);
  change_done(n);
  return fd;
}

static mode_t mode_arg(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

// open, open64, openat and openat64: `dir_param` is the folder parameter they have, if any.
#define DEFINE_OPEN(name, dir_param, dir)                      \
  int name(dir_param const char* path, int flags, ...) {       \
    va_list args;                                              \
    va_start(args, flags);                                     \
    const mode_t perm = mode_arg(flags, args);                 \
    va_end(args);                                              \
    return open_common(dir, path, flags, perm);                \
  }

#define WITH_DIR int dirfd,
DEFINE_OPEN(open, , AT_FDCWD)
DEFINE_OPEN(open64, , AT_FDCWD)
DEFINE_OPEN(openat, WITH_DIR, dirfd)
DEFINE_OPEN(openat64, WITH_DIR, dirfd)
int creat(const char* path, mode_t perm) { return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, perm); }

int close(int fd) {
  REAL(close);
  if (fd >= 0 && fd < kMaxFd) atomic_store(&tracked[fd], 0);
  return real_close(fd);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write);
  if (!is_tracked(fd)) return real_write(fd, buffer, size);
  const long n = atomic_fetch_add(&changes, 1) + 1;
  note(n, "write", fd, "");
  if (n == crash_at && mode == kHalf && size > 1) {
    (void)real_write(fd, buffer, size / 2);
    _exit(99);
  }
  if (n == crash_at && mode != kAfter) _exit(99);
  const ssize_t written = real_write(fd, buffer, size);
  change_done(n);
  return written;
}

#define ON_FD(name, ...)                          \
  REAL(name);                                           \
  if (!is_tracked(fd)) return real_##name(__VA_ARGS__);       \
  const long n = change_begins(#name, fd, "");                \
  const int result = real_##name(__VA_ARGS__);                \
  change_done(n);                                             \
  return result

int fsync(int fd) { ON_FD(fsync, fd); }
int fdatasync(int fd) { ON_FD(fdatasync, fd); }
int ftruncate(int fd, off_t length) { ON_FD(ftruncate, fd, length); }
int futimens(int fd, const struct timespec times[2]) {
  ON_FD(futimens, fd, times);
}

#define ON_PATHS(name, shown, test, ...)                \
  REAL(name);                                    \
  if (!(test)) return real_##name(__VA_ARGS__);        \
  const long n = change_begins(#name, -1, shown);      \
  const int result = real_##name(__VA_ARGS__);         \
  change_done(n);                                      \
  return result

int rename(const char* from, const char* to) {
  ON_PATHS(rename, to, below_root(AT_FDCWD, from) || below_root(AT_FDCWD, to), from,
           to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  ON_PATHS(renameat, to, below_root(from_dir, from) || below_root(to_dir, to), from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  ON_PATHS(renameat2, to, below_root(from_dir, from) || below_root(to_dir, to), from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) { ON_PATHS(unlink, path, below_root(AT_FDCWD, path), path); }
int unlinkat(int dir, const char* path, int flags) {
  ON_PATHS(unlinkat, path, below_root(dir, path), dir, path, flags);
}
int rmdir(const char* path) { ON_PATHS(rmdir, path, below_root(AT_FDCWD, path), path); }
int mkdir(const char* path, mode_t perm) {
  ON_PATHS(mkdir, path, below_root(AT_FDCWD, path), path, perm);
}
int mkdirat(int dir, const char* path, mode_t perm) {
  ON_PATHS(mkdirat, path, below_root(dir, path), dir, path, perm);
}
int link(const char* from, const char* to) {
  ON_PATHS(link, to, below_root(AT_FDCWD, to), from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  ON_PATHS(linkat, to, below_root(to_dir, to), from_dir, from, to_dir,
           to, flags);
}
int symlink(const char* target, const char* path) {
  ON_PATHS(symlink, path, below_root(AT_FDCWD, path), target, path);
}

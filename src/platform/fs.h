// File primitives over POSIX calls, for the program's own files and the synced folders. Failures
// are platform::Error values whose context names the call and the path ("open /a/b"). Every
// function may be called from any thread; none keeps state between calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace platform {

// An owned file descriptor, closed when the object goes away. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release();
  void reset(int fd = -1);
  // Closes now and reports the error a close can carry (a late write failure on some file
  // systems). The descriptor is gone either way.
  std::expected<void, Error> close();

 private:
  int fd_ = -1;
};

// Creates a new file for writing: O_CREAT|O_EXCL|O_NOFOLLOW, so it never opens an existing file or
// follows a link planted at `path`. `mode` is filtered by the file-creation mask.
std::expected<UniqueFd, Error> create_new_file(const std::filesystem::path& path, mode_t mode = 0666);

// Opens an existing file for reading; a symbolic link as the last component is an error of kind
// kSymbolicLink. Links in the folders above are followed.
std::expected<UniqueFd, Error> open_read_nofollow(const std::filesystem::path& path);

// Writes all of `bytes`, retrying short writes and interruptions. `context` names the file in an
// error.
std::expected<void, Error> write_all(int fd, std::string_view bytes, std::string_view context = {});

// Reads from `fd` until the end. More than `max_bytes` is an error of kind kInvalidInput.
std::expected<std::string, Error> read_all(int fd, std::size_t max_bytes, std::string_view context = {});

// Flushes the file's data and metadata to stable storage (fsync, retried when interrupted).
std::expected<void, Error> sync_fd(int fd, std::string_view context = {});

// The whole file (links followed), at most `max_bytes` bytes; a larger file is an error of kind
// kInvalidInput.
std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `path` with a file holding `bytes`, so that a reader sees the old or the new file, never
// a part: the bytes go to a temporary file in the same folder, created with O_CREAT|O_EXCL|
// O_NOFOLLOW and `mode` (before the mask), written, flushed to stable storage, then renamed over
// `path`. The temporary file is named `temp_name` when given (a stale file of that name is removed
// first: unlinking never follows a link), else a fresh name that file sync ignores. On any failure
// the temporary file is removed and `path` is untouched.
//
// With ReplacedMode::kKeep a regular file at `path` (not one reached through a link) passes its
// permission bits (rwx for all three classes) on to the new file before the rename, so a private
// document stays private; anything else there leaves `mode` filtered by the mask.
enum class ReplacedMode { kNew, kKeep };
std::expected<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             mode_t mode = 0666, std::string_view temp_name = {},
                                             ReplacedMode replaced = ReplacedMode::kNew);

// What write_file_in_place does with the mode of a file that already exists.
enum class ExistingMode {
  kKeep,  // an existing file keeps its mode; a new one gets `mode` filtered by the mask
  kSet,   // the file ends with exactly `mode`, tightening an older file's looser permissions
};

// The names of a path for comparing paths name by name, without looking at the disk: repeated and
// trailing separators and "." after the first name make no difference ("/a//b/./c/" has the names
// "/", "a", "b", "c").
std::vector<std::filesystem::path> path_names(const std::filesystem::path& path);

// The longest file name, in bytes, that the system's file systems take.
inline constexpr std::size_t kNameMax = 255;

// The longest start of `part` that leaves room in one file name for `rest` more bytes, cut by
// whole UTF-8 characters (empty when `rest` alone fills the name), for names made of a given name
// and fixed parts of our own: the given name gives way, so the fixed parts never make the name
// too long for the system.
std::string_view fit_in_name(std::string_view part, std::size_t rest);

// The temporary name write_file_atomic gives a fresh file for `target` when it is given none:
// ".~korvi-{name}.{pid}-{counter}-{16 hex digits}.tmp", the name cut to fit 255 bytes. Unique in the
// process and unlikely to be taken by another.
std::string fresh_temp_name(const std::filesystem::path& target);

// The process id in a name fresh_temp_name made for a target called `target_name`; none for any
// other name.
std::optional<pid_t> fresh_temp_owner(std::string_view name, std::string_view target_name);

// The fixed temporary name of a store that is written through one: the target's name and ".tmp".
std::string fixed_temp_name(const std::filesystem::path& target);
// The target's name of a fixed temporary name; none for a name that is no such name.
std::optional<std::string> fixed_temp_target(std::string_view name);

// Which items remove_named_items may remove: never a folder, and never what a link points to.
enum class RemovableItems {
  kAnyButFolders,  // links themselves, regular files and the rest
  kRegularFiles,   // regular files alone: a link or anything else of a wanted name is left
};

// Removes from the folder `dir` (a link to it followed) the items whose names `wanted` picks and
// whose type `removable` allows, each looked at and removed by its name through the folder's
// descriptor. A folder that cannot be listed, and every failure, is passed over.
void remove_named_items(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& wanted,
                        RemovableItems removable);

// Removes the files that interrupted writes of `target` can leave beside it: its fixed temporary
// name, and the fresh temporary names of another process that `running` (given a process id) says
// has ended. Links are removed themselves, folders never. Only for a file that no other process
// writes through its fixed name; failures are ignored.
void remove_leftover_temp_files(const std::filesystem::path& target,
                                const std::function<bool(std::int64_t)>& running = process_running);

// Writes `bytes` over `path` in place: opened with O_CREAT|O_TRUNC|O_NOFOLLOW (a link at `path` is
// an error), written, closed. No temporary file, so a reader may see a part.
std::expected<void, Error> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                                               mode_t mode = 0666, ExistingMode existing = ExistingMode::kKeep);

// Creates the folder and all missing parents, 0777 before the file-creation mask. A folder that
// exists already (also through a link) is fine; anything else in the way is kNotADirectory or
// kAlreadyExists.
std::expected<void, Error> create_dir_all(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file at `to` (rename(2)).
std::expected<void, Error> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is at `to` (renameat2 with RENAME_NOREPLACE): an item
// in the way, even a dangling link, is kAlreadyExists and stays untouched. On file systems without
// the flag (NFS, CIFS, many FUSE mounts answer EINVAL) the file gets a hard link at `to`, which
// fails when anything is there, and then loses its old name; where hard links are refused too, a
// look at `to` right before a plain rename is the most the file system allows. What a folder's file
// system lacks is remembered, so that it costs one failed call there, not one per file. A regular
// file that `to` already names (the same device and inode: such a move stopped between its link
// and its unlink) only loses the name `from`.
std::expected<void, Error> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the items at `a` and `b` (renameat2 with RENAME_EXCHANGE), so that both names stay taken
// at every moment. On a file system without the exchange the answer is an error of kind
// kUnsupported (code EINVAL), remembered for the folder as above; callers take steps of their own.
std::expected<void, Error> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// For tests: makes this process's renames with flags answer EINVAL and, with `refuse_links`, its
// hard links EPERM, as file systems without them do; off again with false, false. Either call
// forgets what was remembered about folders.
void simulate_rename_without_flags(bool no_flags, bool refuse_links);
// For tests: how many renames with flags reached the system (or the simulation) since the last
// simulate_rename_without_flags.
std::uint64_t rename_flag_calls();

// Removes a file or a link itself (unlink(2)), never a folder; a missing file is kNotFound.
std::expected<void, Error> remove_file(const std::filesystem::path& path);

// What tells one version of a file at a path from another without reading it: a file written
// anew (or replaced by a rename) has another inode, size or modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The status of one item itself (a link is not followed) as the synced folders are read: one statx
// call that asks for the birth time beside the rest.
struct ItemStatus {
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t device = 0;  // the number stat gives as st_dev
  std::uint64_t inode = 0;
  // Nanoseconds since 1970 of the item's birth, where its file system keeps one (ext4, btrfs, xfs,
  // tmpfs, f2fs, bcachefs); none where it keeps none, the time does not fit, or it is one no birth
  // has (0, or after the item's last change). Unlike the device and inode, which a new item takes
  // over as soon as they are freed, it tells two items apart.
  std::optional<std::int64_t> birth_ns;
};

// The status of `name` in the folder open as `dir_fd`, without following a link there. The error
// carries no context: the scan meets vanished items often and only asks for the kind.
std::expected<ItemStatus, Error> item_status_at(int dir_fd, const char* name);
// The same for the item at `path`.
std::expected<ItemStatus, Error> item_status(const std::filesystem::path& path);

// For tests: with true, statuses report no birth time, as file systems that keep none do; off
// again with false.
void simulate_no_birth_time(bool on);

// For tests: what the system is made to report as every item's birth time. kNone: nothing, as
// above; kZero and kFarAhead: a time no real birth has, as some file systems report for every item
// (0, or one time far after any item's last change).
enum class SimulatedBirthTime { kReal, kNone, kZero, kFarAhead };
void simulate_birth_time(SimulatedBirthTime simulated);

// The type of the file system that holds `path` (statfs(2) f_type: 0xEF53 for ext2/3/4, ...).
std::expected<std::uint64_t, Error> file_system_type(const std::filesystem::path& path);

// Where file systems are mounted in this process's view (/proc/self/mountinfo), links resolved.
std::expected<std::vector<std::filesystem::path>, Error> mount_points();

// The mount points of a mountinfo text: the fifth field of each line, its octal escapes undone.
std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo);

}  // namespace platform

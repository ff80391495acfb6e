#include "file_sync/engine/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_sync/engine/folders.h"
#include "file_sync/engine/local_ops.h"
#include "file_sync/engine/scan_step.h"
#include "file_sync/engine/uploads.h"
#include "file_sync/names/names.h"
#include "file_sync/scan/open_beneath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> temp_counter{0};

std::string join_rel(std::string_view folder, std::string_view name) {
  // Without this case a top-level name would become "/name", an absolute path.
  if (folder.empty()) return std::string(name);
  return fmt::format("{}/{}", folder, name);
}

std::int64_t stat_mtime_ms(const struct stat& st) { return time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Writes a download straight into the open temporary file.
class FdSink final : public ByteSink {
 public:
  // The descriptor is borrowed: the sink does not close it, and the open file must outlive the
  // sink.
  FdSink(int fd, std::string context) : fd_(fd), context_(std::move(context)) {}
  std::expected<void, platform::Error> write(std::string_view bytes) override {
    return platform::write_all(fd_, bytes, context_);
  }

 private:
  int fd_;
  std::string context_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Succeeds when `count` digits stand at `at`: digits("2024-05", 5, 2) is 5. A short text, a sign
// or a blank gives nullopt, so a success also proves that the text reaches that far.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so the 399 makes it round down for negative years: January of
  // year 0 becomes year -1 and lands in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * m + 2) / 5 gives the days before a month: 0, 31, 61 and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table; parse_rfc3339 checks it before calling. 2000
// is a leap year, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The callers already have their result by then, so a failed removal does not change it.
void remove_quietly(const fs::path& path) { (void)platform::remove_file(path); }

// Expects the result of lstat, so a link at the path is refused as not regular. Device and inode
// are compared when the scan recorded them.
bool same_file(const struct stat& st, const ExpectedTarget& expected) {
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != expected.size || stat_mtime_ms(st) != expected.mtime_ms) return false;
  if (expected.device && static_cast<std::uint64_t>(st.st_dev) != *expected.device) return false;
  if (expected.inode && static_cast<std::uint64_t>(st.st_ino) != *expected.inode) return false;
  return true;
}

// Whether `path` still holds the very file `before` described, as the scan expected it.
bool still_expected(const fs::path& path, const struct stat& before, const ExpectedTarget& expected) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         same_file(now, expected);
}

enum class Placed { kPlaced, kTargetChanged };

// Puts `temp` in the place of `target` on a file system that cannot exchange two names, in steps
// that leave each file a name at every moment: the user's file steps aside under a name the scan
// ignores, the download takes its place, and the file that stepped aside is looked at once more.
// After a crash between the steps, the next start gives the aside file back (clear_leftovers).
std::expected<Placed, platform::Error> replace_in_steps(const RunContext& ctx, const fs::path& temp,
                                                        const fs::path& target, const struct stat& before,
                                                        const ExpectedTarget& expected) {
  static std::atomic<std::uint64_t> aside_counter{0};
  const fs::path aside = target.parent_path() / aside_name(target.filename().string(), ctx.settings->process_id,
                                                           aside_counter.fetch_add(1));
  if (auto moved = platform::rename_noreplace(target, aside); !moved) {
    if (moved.error().kind == platform::ErrorKind::kNotFound) return Placed::kTargetChanged;
    return std::unexpected(moved.error());
  }
  if (!still_expected(aside, before, expected)) {
    // Saved between the check and the step aside: it takes its name back.
    give_back_aside(ctx, aside, target.filename().string());
    return Placed::kTargetChanged;
  }
  if (auto placed = platform::rename_noreplace(temp, target); !placed) {
    // Something new took the name meanwhile, and stays.
    give_back_aside(ctx, aside, target.filename().string());
    if (placed.error().kind == platform::ErrorKind::kAlreadyExists) return Placed::kTargetChanged;
    return std::unexpected(placed.error());
  }
  if (still_expected(aside, before, expected)) {
    remove_quietly(aside);
    return Placed::kPlaced;
  }
  // Written to while it stood aside: the user's file goes back, the download under its temporary
  // name again (the caller removes it).
  if (auto back = platform::rename_noreplace(target, temp); !back) {
    give_back_aside(ctx, aside, target.filename().string());
    return std::unexpected(back.error());
  }
  give_back_aside(ctx, aside, target.filename().string());
  return Placed::kTargetChanged;
}

// Puts `temp` in the place of the file the scan saw at `target`, which must still be exactly that
// file. The two are swapped atomically and the replaced file is looked at once more: when the user
// saved it between the check and the swap, it is swapped back and kept. `temp_is_users` tells the
// caller, on failure, that the temporary name now holds the user's file, which must not be removed.
std::expected<Placed, platform::Error> replace_expected(const RunContext& ctx, const fs::path& temp,
                                                        const fs::path& target, const ExpectedTarget& expected,
                                                        bool& temp_is_users) {
  temp_is_users = false;
  struct stat before {};
  if (::lstat(target.c_str(), &before) != 0 || !same_file(before, expected)) return Placed::kTargetChanged;
  auto swapped = platform::rename_exchange(temp, target);
  if (!swapped) {
    if (swapped.error().kind == platform::ErrorKind::kUnsupported) {
      return replace_in_steps(ctx, temp, target, before, expected);
    }
    return std::unexpected(swapped.error());
  }
  const bool unchanged = still_expected(temp, before, expected);
  if (unchanged) {
    remove_quietly(temp);
    return Placed::kPlaced;
  }
  if (auto back = platform::rename_exchange(temp, target); !back) {
    // Our download left the target meanwhile: the user's file takes its name back.
    if (platform::rename_noreplace(temp, target)) return Placed::kTargetChanged;
    temp_is_users = true;
    return std::unexpected(back.error());
  }
  return Placed::kTargetChanged;
}

// The error path of a download that did not get as far as a complete temporary file.
std::expected<std::optional<Downloaded>, SyncError> download_failed(RunContext& ctx, std::string_view rel,
                                                                    SyncError error) {
  // The service has a newer record than the one asked for. It replaces the old record, and a
  // further run downloads that version.
  if (const Api* api = as_api(error); api != nullptr && api->status == 409) {
    if (auto record = read_remote_file_value(error)) ctx.remote_files[record->id] = *record;
    ctx.more_work = true;
    return std::optional<Downloaded>{};
  }
  if (auto recorded = record_problem(ctx, rel, std::move(error)); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return std::optional<Downloaded>{};
}

SyncError local_error(const platform::Error& error) { return SyncError(Local{error.to_string()}); }

// Whether an untracked local file already holds the content of service file `f`.
bool same_content(const RunContext& ctx, const LocalEntry& e, const RemoteFile& f) {
  // The size is compared first, which spares hashing files that cannot match.
  if (e.size != f.size) return false;
  if (f.sha256) {
    auto digest = sha256_file(local_path(ctx.root, e.path));
    // A file that cannot be read counts as different, so it is set aside instead of being taken
    // for synced.
    return digest && *digest == *f.sha256;
  }
  if (!f.modified_at) return false;
  auto when = parse_rfc3339(*f.modified_at);
  if (!when || when->seconds < 0) return false;
  const std::int64_t d = when->unix_ms() - e.mtime_ms;
  // Without a checksum, equal size and times at most 2 s apart must do: 1500 ms apart is the same
  // file, 2001 ms is not.
  return (d < 0 ? -d : d) <= 2000;
}

// Places service file `f`, which has no local file of its own, in its local folder: steps shared by
// the two passes. With `meet_local`, an untracked local file of the same name is adopted when it
// holds the same content and otherwise moved aside as a conflict copy. A file whose local name sync
// ignores is left alone, as a folder is.
std::expected<void, SyncError> place_new_file(RunContext& ctx, FilePhase& phase, const RemoteFile& f,
                                              bool meet_local) {
  std::string folder_path;
  std::string folder_key;
  if (f.folder_id) {
    const auto it = phase.index.folder_entries.find(*f.folder_id);
    // The folder is not on disk according to the scan, so there is no place for the file; it is
    // left without a problem.
    if (it == phase.index.folder_entries.end()) return {};
    const LocalEntry& folder = phase.scan.entries[it->second];
    folder_path = folder.path;
    folder_key = folder.key;
  }
  const std::string name = local_name_for(f.name);
  // A service name sync does not ignore can still have a local form it ignores (".\x01x" is "._x"):
  // no scan would see the file again, so it would count as deleted here and be deleted there.
  if (is_ignored_name(name)) return {};
  const std::string key = path_key(folder_key, name);

  if (meet_local) {
    if (const auto it = phase.scan.by_key.find(key); it != phase.scan.by_key.end()) {
      LocalEntry e = phase.scan.entries[it->second];
      // A claimed entry belongs to another service file. The search for a free name below then
      // gives this one a different name.
      if (!e.is_dir && !phase.claimed.contains(it->second)) {
        // Claimed before the outcome is known, so that a second service file with the same key
        // cannot take it as well.
        phase.claimed.insert(it->second);
        refresh_status(ctx, e);  // whether it holds the same content goes by the file as it is now
        if (is_settling(ctx, e.mtime_ms)) {
          ctx.more_work = true;
          return {};
        }
        if (same_content(ctx, e, f)) {
          record_synced_file(ctx, f, e.path, e.name);
          return {};
        }
        // No id is passed because the local file has no saved record to forget; `f` is downloaded
        // to the name it leaves.
        return make_conflict_copy(ctx, std::nullopt, e.path, e.name, f);
      }
    }
  }

  // The scan does not know files placed since it was made, and the reserved keys fill that gap. Of
  // two service files whose names give the same key, the second gets another name.
  const std::string chosen = free_name(
      name,
      [&](std::string_view candidate) {
        const std::string k = path_key(folder_key, candidate);
        return phase.scan.by_key.contains(k) || phase.reserved.contains(k);
      },
      ctx.settings->process_id);
  // The free name can differ from the one tested above, so it is tested again.
  if (is_ignored_name(chosen)) return {};
  phase.reserved.insert(path_key(folder_key, chosen));
  return download_new_file(ctx, f, folder_path, chosen);
}

// The first pass: the files of the saved state, in ascending id order.
std::expected<void, SyncError> known_files_pass(RunContext& ctx, FilePhase& phase) {
  SyncState& state = *ctx.state;
  // A file is only ever forgotten or saved again at its own turn, so the places of those still to
  // come hold.
  const auto saved_files = saved_file_places(state);

  // The service's records only gain or change entries in this pass.
  AscendingFinder remote_files(ctx.remote_files);
  for (const auto saved : saved_files) {
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    const std::int64_t id = saved->first;
    const auto remote_it = remote_files.find(id);
    if (remote_it == ctx.remote_files.end()) continue;
    const auto entry_it = phase.index.file_entries.find(id);
    // Most files changed on neither side: tell that without copying anything.
    if (remote_it->second.version == saved->second.version) {
      if (entry_it == phase.index.file_entries.end()) continue;
      const LocalEntry& entry = phase.scan.entries[entry_it->second];
      // Another item under the saved size and time (saved anew, or another synced file moved or
      // swapped here) is left to the check below, which compares its bytes.
      if (entry.size == saved->second.size && entry.mtime_ms == saved->second.mtime_ms &&
          !is_settling(ctx, entry.mtime_ms) && (saved->second.sha256 || !remote_it->second.sha256) &&
          !identity_changed(entry, saved->second.fid, saved->second.birth_ns)) {
        continue;
      }
    }
    // What follows may forget this file.
    const FileState fs = saved->second;
    const RemoteFile remote = remote_it->second;
    const bool excluded = remote.folder_id && is_excluded(ctx, *remote.folder_id);

    if (entry_it == phase.index.file_entries.end()) {
      if (remote.version == fs.version || excluded) continue;
      if (under_unreadable(ctx.unreadable, file_path(state, id))) continue;
      if (auto placed = place_new_file(ctx, phase, remote, false); !placed) return placed;
      continue;
    }
    const LocalEntry e = phase.scan.entries[entry_it->second];
    if (is_settling(ctx, e.mtime_ms)) {
      ctx.more_work = true;
      continue;
    }
    const bool edited = local_changed(ctx, e, id, fs);
    if (!edited && remote.version != fs.version) {
      if (excluded) continue;
      const fs::path target = local_path(ctx.root, e.path);
      auto downloaded =
          download_into_place(ctx, remote, target, e.path, ExpectedTarget{e.size, e.mtime_ms, e.device, e.inode});
      if (!downloaded) return std::unexpected(std::move(downloaded.error()));
      if (!*downloaded) continue;
      push_activity(ctx, "updated", "computer", e.path, false);
      if (auto it = state.files.find(id); it != state.files.end()) {
        it->second.version = remote.version;
        it->second.size = (*downloaded)->size;
        it->second.mtime_ms = (*downloaded)->mtime_ms;
        it->second.sha256 = (*downloaded)->sha256;
        ItemIdentity placed = item_identity(target);
        it->second.fid = std::move(placed.fid);
        it->second.birth_ns = placed.birth_ns;
      }
    } else if (!edited) {
      if (!fs.sha256 && remote.sha256) {
        if (auto it = state.files.find(id); it != state.files.end()) it->second.sha256 = remote.sha256;
      }
    } else if (remote.version == fs.version) {
      if (auto job = new_version_job(ctx, e, id, fs.version)) phase.jobs.push_back(std::move(*job));
    } else {
      if (remote.sha256) {
        auto digest = sha256_file(local_path(ctx.root, e.path));
        if (digest && *digest == *remote.sha256) {
          record_synced_file(ctx, remote, e.path, e.name);
          continue;
        }
      }
      auto copied = make_conflict_copy(ctx, id, e.path, e.name, excluded ? std::nullopt : std::optional(remote));
      if (!copied) return copied;
    }
  }
  return {};
}

// The second pass: service files the saved state does not know yet, in ascending id order.
std::expected<void, SyncError> new_remote_files_pass(RunContext& ctx, FilePhase& phase) {
  // Collected as copies first, because a failed download can write a newer record into
  // remote_files.
  std::vector<RemoteFile> fresh;
  AscendingFinder saved_files(ctx.state->files);
  for (const auto& [id, file] : ctx.remote_files) {
    if (saved_files.find(id) == ctx.state->files.end()) fresh.push_back(file);
  }
  for (const RemoteFile& f : fresh) {
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    if (is_ignored_name(f.name)) continue;
    if (f.folder_id && is_excluded(ctx, *f.folder_id)) continue;
    if (auto placed = place_new_file(ctx, phase, f, true); !placed) return placed;
  }
  return {};
}

}  // namespace

std::optional<FileStatus> regular_file_status(const fs::path& path) {
  const auto st = platform::item_status(path);
  if (!st || !S_ISREG(st->mode)) return std::nullopt;
  return FileStatus{st->size, time_ms(st->mtime_sec, st->mtime_nsec), st->device, st->inode, st->birth_ns};
}

void refresh_status(const RunContext& ctx, LocalEntry& entry) {
  // When no regular file is there any more, the scanned values stay and the later checks deal with
  // the change.
  if (const auto status = regular_file_status(local_path(ctx.root, entry.path))) {
    entry.size = status->size;
    entry.mtime_ms = status->mtime_ms;
  }
}

bool is_settling(const RunContext& ctx, std::int64_t mtime_ms) {
  const std::int64_t now_ms = std::max<std::int64_t>(0, ctx.settings->clock->unix_millis());
  const std::int64_t settle_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.settings->settle_time).count();
  const std::int64_t d = now_ms - mtime_ms;
  // With a settle time of 5000 ms, a file changed 3 s ago is settling and one changed 5 s ago is
  // not. Times up to 1999 ms ahead of the clock still count as fresh; a file dated further in the
  // future does not, or it would wait until that date.
  return d >= -1999 && d < settle_ms;
}

std::string temp_download_name(const EngineSettings& settings) {
  const std::int64_t now_ms = std::max<std::int64_t>(0, settings.clock->unix_millis());
  return platform::process_temp_name(kTempPrefix, settings.process_id,
                                     {static_cast<std::uint64_t>(now_ms), temp_counter.fetch_add(1)});
}

std::optional<std::int64_t> temp_download_owner(std::string_view name) {
  return platform::process_temp_owner(name, kTempPrefix, 2);
}

void clear_leftovers(const RunContext& ctx) {
  const std::int64_t own_process_id = ctx.settings->process_id;
  // What another process still running has in the sync folder is its own, not a leftover.
  const auto other_running = [&](std::int64_t pid) {
    return pid != own_process_id && ctx.settings->process_running && ctx.settings->process_running(pid);
  };
  platform::UniqueFd root_fd(::open(ctx.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return;
  // Given back once the walk is done, as a give-back adds names to the folders it lists.
  std::vector<std::pair<fs::path, std::string>> asides;  // (aside file, its own name)
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int fd = open_folder_beneath(root_fd.get(), folder);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    const int dir_fd = ::dirfd(dir);
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const auto owner = temp_download_owner(name);
      const bool stale =
          owner && platform::left_by_ended_process(*owner, own_process_id, ctx.settings->process_running);
      std::optional<std::string> original = stale ? std::nullopt : aside_original_name(name);
      if (const auto setter = original ? aside_owner(name) : std::nullopt; setter && other_running(*setter)) {
        original.reset();
      }
      if (!stale && !original && is_ignored_name(name)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        if (stale) {
          (void)::unlinkat(dir_fd, item->d_name, 0);
        } else if (original) {
          asides.emplace_back(local_path(ctx.root, join_rel(folder, name)), std::move(*original));
        }
      } else if (S_ISDIR(st.st_mode) && !stale && !original) {
        pending.push_back(join_rel(folder, name));
      }
    }
    ::closedir(dir);
  }
  if (asides.empty()) return;
  // The saved file each aside file is, by identity: its record has the whole name, which an aside
  // name keeps only as far as it fits, and says which version was synced. A file saved anew since
  // the state file was written has another identity; the record of the name it stepped aside from
  // is then the one to ask. Several saved files share an identity where the user gave one file
  // names of its own (hard links), each synced as a file of its own; they are kept in id order.
  std::unordered_map<std::string, std::vector<const FileState*>> saved_by_identity;
  std::unordered_map<std::string, const FileState*> saved_by_path;
  for (const auto& [id, file] : ctx.state->files) {
    if (file.fid) saved_by_identity[*file.fid].push_back(&file);
    saved_by_path.emplace(file_path(*ctx.state, id), &file);
  }
  for (const auto& [aside, kept] : asides) {
    const std::vector<const FileState*>* sharing = nullptr;
    if (const auto identity = file_identity(aside)) {
      if (const auto it = saved_by_identity.find(*identity); it != saved_by_identity.end()) sharing = &it->second;
    }
    // The identity says which data it is, not which of its names stepped aside: only the aside name
    // does. Another name of the data (a hard link synced as a file of its own) may be one the user
    // has removed since, and a file renamed here since it was saved keeps the name it has: a saved
    // name is taken only where the aside name was made from it; else the kept part is the name.
    const std::string aside_raw = aside.filename().string();
    const std::string aside_nfc = platform::nfc(aside_raw);
    const auto named_so = [&](const FileState* file) {
      return is_safe_local_name(file->local_name) &&
             (is_aside_name_of(aside_raw, file->local_name) || is_aside_name_of(aside_nfc, file->local_name));
    };
    const FileState* saved = nullptr;
    const FileState* own = nullptr;
    bool several_names = false;
    if (sharing != nullptr) {
      saved = sharing->front();
      for (const FileState* file : *sharing) {
        if (!named_so(file)) continue;
        if (own == nullptr) {
          own = file;
        } else if (own->local_name != file->local_name) {
          several_names = true;
        }
      }
    } else {
      const std::string path =
          platform::nfc((aside.parent_path() / kept).lexically_relative(ctx.root).generic_string());
      if (const auto it = saved_by_path.find(path); it != saved_by_path.end()) {
        saved = it->second;
        if (named_so(saved)) own = saved;
      }
    }
    if (own != nullptr && !several_names) saved = own;
    const bool whole_name_known = own != nullptr && !several_names;
    give_back_aside(ctx, aside, whole_name_known ? std::string_view(saved->local_name) : std::string_view(kept), saved);
  }
}

// "2024-01-01T02:00:00+02:00" gives day 19723, plus 7200 s of clock time, minus an offset of 7200
// s: 1704067200. Text left over after the zone makes the whole value invalid.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Reading at these fixed places is in range, since the seconds field already proved at least 19
  // characters.
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  // Second 60, a leap second, is accepted and counts as the first second of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    // ".25" becomes 250000000 ns. After nine digits the scale is 0, so further digits are read but
    // add nothing.
    int scale = 100'000'000;
    while (at < t.size() && is_digit(t[at])) {
      nanos += scale * (t[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    auto oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    // The minutes check has proved that the text reaches past the colon, so reading it is in
    // range.
    if (!oh || !om || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return Rfc3339Time{days * 86400 + *hour * 3600 + *minute * 60 + *second - offset, nanos};
}

std::expected<std::optional<Downloaded>, SyncError> download_into_place(RunContext& ctx, const RemoteFile& f,
                                                                        const fs::path& target, std::string_view rel,
                                                                        const std::optional<ExpectedTarget>& expected) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : ctx.root;
  const fs::path temp = dir / temp_download_name(*ctx.settings);
  ctx.report_progress(f.name);

  // The folder must still be the one inside the sync folder that the scan walked, not a link
  // planted since that leads elsewhere.
  if (auto inside = check_inside_root(ctx, parent_of(rel)); !inside) {
    return download_failed(ctx, rel, local_error(inside.error()));
  }
  auto file = platform::create_new_file(temp, 0666);
  if (!file) return download_failed(ctx, rel, local_error(file.error()));

  FdSink sink(file->get(), "write " + temp.string());
  auto digest = ctx.api->download(f, sink);
  if (!digest) {
    file->reset();
    remove_quietly(temp);
    return download_failed(ctx, rel, std::move(digest.error()));
  }
  if (auto synced = platform::sync_fd(file->get(), "sync " + temp.string()); !synced) {
    file->reset();
    remove_quietly(temp);
    return download_failed(ctx, rel, local_error(synced.error()));
  }
  if (f.modified_at) {
    if (auto when = parse_rfc3339(*f.modified_at)) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {when->seconds, when->nanoseconds}};
      (void)::futimens(file->get(), times);
    }
  }
  if (auto closed = file->close(); !closed) {
    remove_quietly(temp);
    return download_failed(ctx, rel, local_error(closed.error()));
  }

  if (f.sha256 && *f.sha256 != *digest) {
    remove_quietly(temp);
    ctx.problems.push_back(Problem{std::string(rel), std::string(kChecksumProblem), std::string(kChecksumMessage)});
    return std::optional<Downloaded>{};
  }

  ++ctx.disk_changes;
  if (expected) {
    bool temp_is_users = false;
    auto placed = replace_expected(ctx, temp, target, *expected, temp_is_users);
    if (!placed) {
      if (!temp_is_users) remove_quietly(temp);
      record_local_problem(ctx, rel, placed.error());
      return std::optional<Downloaded>{};
    }
    if (*placed == Placed::kTargetChanged) {
      remove_quietly(temp);
      ctx.more_work = true;
      return std::optional<Downloaded>{};
    }
  } else {
    auto renamed = platform::rename_noreplace(temp, target);
    if (!renamed) {
      remove_quietly(temp);
      // Something took the free name since the scan: the next run decides again.
      if (renamed.error().kind == platform::ErrorKind::kAlreadyExists) {
        ctx.more_work = true;
      } else {
        record_local_problem(ctx, rel, renamed.error());
      }
      return std::optional<Downloaded>{};
    }
  }

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return std::unexpected(local_error(platform::error_from_errno(errno, "stat " + target.string())));
  }
  return std::optional<Downloaded>(Downloaded{static_cast<std::uint64_t>(st.st_size), stat_mtime_ms(st), *digest});
}

std::expected<void, SyncError> download_new_file(RunContext& ctx, const RemoteFile& f, std::string_view folder,
                                                 std::string_view name) {
  const std::string rel = join_rel(folder, name);
  const fs::path target = local_path(ctx.root, rel);
  auto downloaded = download_into_place(ctx, f, target, rel, std::nullopt);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (!*downloaded) return {};
  push_activity(ctx, "added", "computer", rel, false);
  const Downloaded& d = **downloaded;
  ItemIdentity placed = item_identity(target);
  ctx.state->files[f.id] = FileState{f.folder_id, f.name,      platform::nfc(name),   f.version,       d.size,
                                     d.mtime_ms,  d.sha256, std::move(placed.fid), placed.birth_ns};
  return {};
}

void record_synced_file(RunContext& ctx, const RemoteFile& f, std::string_view rel, std::string_view name) {
  const fs::path path = local_path(ctx.root, rel);
  auto status = regular_file_status(path);
  if (!status) return;
  ctx.state->files[f.id] =
      FileState{f.folder_id,       f.name,   platform::nfc(name),                     f.version,       status->size,
                status->mtime_ms,  f.sha256, identity_text(status->device, status->inode), status->birth_ns};
}

std::expected<void, SyncError> make_conflict_copy(RunContext& ctx, std::optional<std::int64_t> id,
                                                  std::string_view rel, std::string_view name,
                                                  const std::optional<RemoteFile>& remote) {
  const EngineSettings& settings = *ctx.settings;
  const std::string parent(parent_of(rel));
  const std::string first =
      conflict_copy_name(name, settings.conflict_label, settings.computer_name, local_now(settings));
  const std::string chosen = free_name(
      first, [&](std::string_view candidate) { return exists_no_follow(local_path(ctx.root, join_rel(parent, candidate))); },
      settings.process_id);
  const std::string new_rel = join_rel(parent, chosen);

  const fs::path from = local_path(ctx.root, rel);
  std::expected<void, platform::Error> renamed = check_inside_root(ctx, parent);
  if (renamed) {
    // Only the user's regular file steps aside; a link put there since the scan is not ours to move.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      renamed = std::unexpected(platform::error_from_errno(errno, "rename " + from.string()));
    } else if (!S_ISREG(st.st_mode)) {
      renamed = std::unexpected(platform::make_error(platform::ErrorKind::kInvalidInput,
                                                     "The item changed while sync was working on it",
                                                     "rename " + from.string()));
    } else {
      // The copy keeps the file's identity and birth time, by which a restart from a state file
      // that still knew the file would take the copy for the file renamed (and edited), and rename
      // the service's file to the copy's name. So the state file forgets the file before it steps
      // aside: a kill in between leaves the file under its name, unknown, and the next run meets
      // the conflict again.
      std::optional<FileState> forgotten;
      if (id) {
        forgotten = forget_file(*ctx.state, *id);
        write_state_now(ctx);
      }
      ++ctx.disk_changes;
      renamed = platform::rename_noreplace(from, local_path(ctx.root, new_rel));
      if (!renamed && forgotten) ctx.state->files[*id] = std::move(*forgotten);
    }
  }
  if (!renamed) {
    record_local_problem(ctx, rel, renamed.error());
    return {};
  }
  push_activity(ctx, "conflict", "computer", new_rel, false);
  ctx.more_work = true;
  if (!remote) return {};

  auto downloaded = download_into_place(ctx, *remote, from, rel, std::nullopt);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (!*downloaded) {
    ctx.state->files.erase(remote->id);
    return {};
  }
  const Downloaded& d = **downloaded;
  ItemIdentity placed = item_identity(from);
  ctx.state->files[remote->id] =
      FileState{remote->folder_id, remote->name, platform::nfc(name),   remote->version, d.size,
                d.mtime_ms,        d.sha256,     std::move(placed.fid), placed.birth_ns};
  return {};
}

void give_back_aside(const RunContext& ctx, const fs::path& aside, std::string_view original, const FileState* saved) {
  const fs::path folder = aside.parent_path();
  // Where the name still holds the very same file (a step aside by hard link stopped before its
  // unlink), only the aside name goes.
  auto back = platform::rename_noreplace(aside, folder / std::string(original));
  if (back || back.error().kind != platform::ErrorKind::kAlreadyExists) return;
  // The name is taken, most likely by the download the file stepped aside for. A file that is still
  // the synced version its record describes is what that download replaced: it goes, as it would
  // have had the placement ended. Only a file with changes of its own is kept, as a copy. A file
  // only touched (the synced bytes under a new time) is no change, as for the scan; the record the
  // state file has may well predate the touch, which the run that stopped had only noted in memory.
  if (saved != nullptr) {
    const auto status = regular_file_status(aside);
    if (status && status->size == saved->size &&
        (status->mtime_ms == saved->mtime_ms || (saved->sha256 && sha256_file(aside) == *saved->sha256))) {
      remove_quietly(aside);
      return;
    }
  }
  const EngineSettings& settings = *ctx.settings;
  const std::string first =
      conflict_copy_name(original, settings.conflict_label, settings.computer_name, local_now(settings));
  const std::string chosen = free_name(
      first, [&](std::string_view candidate) { return exists_no_follow(folder / std::string(candidate)); },
      settings.process_id);
  (void)platform::rename_noreplace(aside, folder / chosen);
}

std::expected<void, SyncError> apply_changes(RunContext& ctx) {
  CurrentScan current;
  return apply_changes(ctx, current);
}

std::expected<void, SyncError> apply_changes(RunContext& ctx, CurrentScan& current) {
  if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
  if (auto ready = current.refresh(ctx); !ready) return std::unexpected(std::move(ready.error()));
  FilePhase phase;
  phase.scan = std::move(*current.scan);
  phase.index = std::move(*current.index);
  // A moved-from optional still counts as filled, so both are emptied; otherwise a later refresh
  // could take the hollow scan for a usable one.
  current.scan.reset();
  current.index.reset();
  phase.claimed.reserve(phase.scan.entries.size());
  // Files that already belong to a known id are claimed from the start, so new_remote_files_pass
  // cannot adopt them or move them aside.
  for (const auto& [entry, id] : phase.index.entry_ids) phase.claimed.insert(entry);

  if (auto done = known_files_pass(ctx, phase); !done) return done;
  if (auto done = new_remote_files_pass(ctx, phase); !done) return done;
  if (auto done = find_new_local_files(ctx, phase); !done) return done;
  // The result is kept instead of returned at once, so the scan is handed back even when an upload
  // fails. After an error in an earlier pass, `current` stays empty.
  auto uploaded = run_uploads(ctx, phase);
  // The passes changed the saved files; the scan holds on while the disk count says so.
  current.scan = std::move(phase.scan);
  return uploaded;
}

}  // namespace file_sync

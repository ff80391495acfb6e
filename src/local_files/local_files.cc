/*
 * Takes paths handed to the application and turns them into queued documents that the page can
 * collect by token. Paths are filtered without a lock; then, under the LocalFiles lock, duplicates
 * are dropped and the rest are matched first against the saved file-sync state and then against
 * the remembered list. The token is the link between the two containers: the queue entry carries
 * it, and the path is kept under it in a separate map. The window is told last, after the lock is
 * released, so the page finds the queue already filled.
 */
#include "local_files/local_files.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include "file_sync/scan/local_scan.h"
#include "file_sync/settings/origins.h"
#include "file_sync/settings/shared.h"
#include "file_sync/settings/state_file.h"
#include "local_files/store.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace local_files {
namespace {

// Shared by the tokens of documents and the temporary names of write-backs.
std::atomic<std::uint64_t> token_counter{0};

// Wide enough for any non-negative 64-bit count of seconds multiplied by 1,000,000,000, which 64
// bits could not hold.
__extension__ typedef unsigned __int128 u128;

// Takes digits off the low end and reverses them, so 120 is collected as "021" first. Zero needs
// its own return because the loop would leave the text empty.
std::string decimal(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Compared byte for byte, so entries must be lower case, as document_extension returns them.
constexpr std::array<std::string_view, 23> kOfficeExtensions = {
    "doc",  "odt",  "ott",  "rtf",  "xls",  "ods",  "ots",  "csv",  "ppt",  "odp",  "otp",  "docx",
    "docm", "dotx", "xlsx", "xlsm", "xltx", "pptx", "pptm", "potx", "gdoc", "gsheet", "gslides"};

// The components of `path` with an empty last one (a trailing "/") left out.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  // Iterating "/a/b/" gives "/", "a", "b" and an empty part; the empty part would spoil the counts
  // and prefix comparison in find_synced_file.
  std::vector<std::filesystem::path> out(path.begin(), path.end());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Follows links so that a document and an account root reached by different routes compare equal.
// When the path cannot be resolved it is returned unchanged.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

// The saved file that `relative` names in `state`, following saved folders level by level.
std::optional<std::int64_t> saved_file_at(const file_sync::SyncState& state,
                                          std::span<const std::filesystem::path> relative) {
  // None stands for the top level of the synced tree, so it matches saved entries that have no
  // parent. `relative` must not be empty, because its last part is read as the file name.
  std::optional<std::int64_t> folder;
  for (std::size_t i = 0; i + 1 < relative.size(); ++i) {
    // Names from disk are normalised to NFC before the comparison, since the same accented letter
    // can be stored as different byte sequences.
    const std::string name = platform::nfc(relative[i].native());
    std::optional<std::int64_t> found;
    for (const auto& [id, saved] : state.folders) {
      if (saved.parent_id == folder && saved.local_name == name) {
        found = id;
        break;
      }
    }
    if (!found) return std::nullopt;
    folder = found;
  }
  const std::string name = platform::nfc(relative.back().native());
  for (const auto& [id, saved] : state.files) {
    if (saved.folder_id == folder && saved.local_name == name) return id;
  }
  return std::nullopt;
}

// Runs `work` on the main thread: at once when already there, else later.
void on_main(shell::App& app, std::function<void()> work) {
  if (app.on_main_thread()) {
    work();
  } else {
    app.post(std::move(work));
  }
}

}  // namespace

// Seconds 1, nanoseconds 5, pid 42 and counter 7 give "1000000005427". With no separators the
// parts cannot be read back, so treat a token as an opaque key.
std::string format_token(std::int64_t seconds, std::int64_t nanoseconds, pid_t pid, std::uint64_t counter) {
  u128 nanos = 0;
  if (seconds >= 0 && nanoseconds >= 0) {
    nanos = static_cast<u128>(seconds) * 1'000'000'000u + static_cast<u128>(nanoseconds);
  }
  return fmt::format("{}{}{}", decimal(nanos), static_cast<long long>(pid), counter);
}

std::string make_token() {
  timespec now{};
  // Two calls that read the same clock value still differ, because fetch_add gives each its own
  // counter value.
  clock_gettime(CLOCK_REALTIME, &now);
  return format_token(now.tv_sec, now.tv_nsec, getpid(), token_counter.fetch_add(1));
}

std::optional<std::string> document_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // ".docx" therefore has no extension, while "report." has an empty one, which
  // is_office_extension then rejects.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!platform::is_valid_utf8(extension)) return std::nullopt;
  return platform::ascii_lower(extension);
}

bool is_office_extension(std::string_view extension) {
  return std::find(kOfficeExtensions.begin(), kOfficeExtensions.end(), extension) != kOfficeExtensions.end();
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return platform::path_names(a) == platform::path_names(b);
}

std::optional<SyncedMatch> find_synced_file(const std::filesystem::path& data_dir,
                                            const std::vector<file_sync::Account>& accounts,
                                            const std::filesystem::path& document) {
  const std::filesystem::path real = resolved(document);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return std::nullopt;
  const auto doc_parts = components(real);
  for (const file_sync::Account& account : accounts) {
    const auto root_parts = components(resolved(account.root));
    // The size test comes first: it leaves at least one part for `relative` and keeps std::equal
    // from running past the end of doc_parts. Whole components are compared, so root "/a/Doc" does
    // not claim "/a/Docs/x.odt".
    if (root_parts.empty() || doc_parts.size() <= root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), doc_parts.begin())) {
      continue;
    }
    // For root "/a/Sync" and document "/a/Sync/Work/x.odt" this leaves "Work" and "x.odt". The
    // span points into doc_parts, which must outlive it.
    const std::span<const std::filesystem::path> relative(doc_parts.begin() + root_parts.size(), doc_parts.end());
    const file_sync::SyncState state = file_sync::load_sync_state(file_sync::state_file_path(data_dir, account));
    auto id = saved_file_at(state, relative);
    if (!id) continue;
    const file_sync::FileState& saved = state.files.at(*id);
    // A file edited since the last saved state no longer equals the synced copy, so this account
    // is passed over and the next one is tried.
    if (saved.size != static_cast<std::uint64_t>(st.st_size) ||
        saved.mtime_ms != file_sync::time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) {
      continue;
    }
    SyncedMatch match;
    // With a negative id the match still counts and reports its workspace, but carries no file id.
    if (*id >= 0) match.file_id = static_cast<std::uint64_t>(*id);
    match.workspace_id = account.workspace_id;
    return match;
  }
  return std::nullopt;
}

void open_local_documents(shell::App& app, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> kept;
  for (const auto& path : paths) {
    // A path with a NUL names nothing: the system would see only the part before it, a file other
    // than the one whose extension is checked here.
    if (path.native().find('\0') != std::string::npos) continue;
    struct stat st {};
    // stat follows links, so a link to a regular file is kept under the link's own path.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto extension = document_extension(path);
    if (!extension || !is_office_extension(*extension)) continue;
    kept.push_back(path);
  }
  if (kept.empty()) return;
  std::fputs(fmt::format("[local-files] {} file(s) to bring into Korvi\n", kept.size()).c_str(), stderr);

  // Read before the lock is taken, so commands are not held up by this file access.
  const std::vector<Remembered> remembered = load_local_files_store(app);
  auto state = app.get_state<LocalFiles>();
  if (state) {
    auto sync = app.get_state<file_sync::SyncShared>();
    LocalFiles& local = **state;
    std::lock_guard lock(local.mu);
    // The accounts to search, the same for every document.
    std::vector<file_sync::Account> accounts;
    if (sync) {
      file_sync::SyncShared& shared = **sync;
      // Matching accounts are copied out, so this inner lock is released before the disk lookups
      // below.
      auto all = shared.accounts.lock();
      for (const auto& account : *all) {
        if (!account.paused && file_sync::same_origin(account.api_base, shared.app_origin)) {
          accounts.push_back(account);
        }
      }
    }
    // A document handed over again before the page took it up waits once, in its first place.
    std::set<std::vector<std::filesystem::path>> waiting;
    for (const PendingFile& file : local.pending) {
      if (auto at = local.token_paths.find(file.token); at != local.token_paths.end()) {
        waiting.insert(platform::path_names(at->second));
      }
    }
    // Room has appeared since the last report, so the next time the queue fills may be reported
    // again.
    if (local.pending.size() < kMaxPending) local.overflow_reported = false;
    bool left_out = false;
    for (const auto& path : kept) {
      // Inserting while testing also catches a path given twice within this one call.
      if (!waiting.insert(platform::path_names(path)).second) continue;
      if (local.pending.size() >= kMaxPending) {
        left_out = true;
        continue;
      }
      PendingFile pending;
      pending.token = make_token();
      pending.name = path.has_filename() ? platform::lossy_utf8(path.filename().native()) : "document";
      std::optional<SyncedMatch> synced;
      if (sync) synced = find_synced_file((*sync)->data_dir, accounts, path);
      // A sync match wins even without a file id; the remembered list is consulted just for
      // documents that sync does not recognise.
      if (synced) {
        pending.file_id = synced->file_id;
        pending.synced_workspace = synced->workspace_id;
      } else {
        auto known = std::find_if(remembered.begin(), remembered.end(),
                                  [&](const Remembered& entry) { return same_path(entry.path, path); });
        if (known != remembered.end()) pending.file_id = known->file_id;
      }
      // Must come before the move below, which empties pending.token.
      local.token_paths[pending.token] = path;
      local.pending.push_back(std::move(pending));
    }
    if (left_out && !local.overflow_reported) {
      local.overflow_reported = true;
      std::fputs(fmt::format("[local-files] {} documents are already waiting for the page; further ones are left out "
                             "until it takes some\n",
                             kMaxPending)
                     .c_str(),
                 stderr);
    }
  }

  // The LocalFiles lock is already released here, which matters because on the main thread the
  // work runs at once. Elsewhere it runs after this function may have returned, so it captures
  // nothing but `app`.
  on_main(app, [&app] {
    auto window = app.window("main");
    // Without the window the documents simply stay queued.
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    (void)window->eval("window.__korviLocalPending && window.__korviLocalPending()");
  });
}

}  // namespace local_files

/*
 * Small operations shared by the phases of a run, all working on one RunContext and the saved
 * state it points to. State writes are paced by the timing of the last one, with a put-off write
 * kept as a flag until something makes it. Errors either come back to end the run or become
 * entries in the context's problem list, which take_outcome moves out at the end. Exclusion and
 * path lookups climb parent links, through the service's folders or through the saved ones.
 */
#include "file_sync/engine/run_context.h"

#include <functional>
#include <type_traits>
#include <utility>

namespace file_sync {
namespace {

// Longest chain of folders the engine follows; a longer one is treated as broken.
constexpr std::size_t kMaxChain = 257;

// The seed is shifted and the value is not, so the order of the mixed values matters to the
// result.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The top-level folder above `folder_id` through the service's folders, none when the folder is
// not one of them or its parent links loop or run too deep.
std::optional<std::int64_t> remote_top(const std::map<std::int64_t, RemoteFolder>& folders, std::int64_t folder_id) {
  if (!folders.contains(folder_id)) return std::nullopt;
  std::unordered_set<std::int64_t> seen = {folder_id};
  std::int64_t current = folder_id;
  while (true) {
    const auto it = folders.find(current);
    // A parent id that is not in the map counts as the top: folder 7 with parent 3 gives 3 even
    // when 3 itself is not listed.
    if (it == folders.end() || !it->second.parent_id) return current;
    const std::int64_t parent = *it->second.parent_id;
    // `seen` holds the starting folder too, so a chain of 257 folders still gets an answer and a
    // 258th gives none.
    if (seen.contains(parent) || seen.size() >= kMaxChain) return std::nullopt;
    seen.insert(parent);
    current = parent;
  }
}

}  // namespace

std::size_t ItemIdHash::operator()(const ItemId& item) const noexcept {
  // The kind goes into the hash because a folder and a file may carry the same id.
  return mix(std::hash<std::int64_t>{}(item.id), item.is_folder ? 1 : 0);
}

std::size_t SideItemIdHash::operator()(const SideItemId& item) const noexcept {
  return mix(mix(std::hash<std::string>{}(item.side), std::hash<std::int64_t>{}(item.id)), item.is_folder ? 1 : 0);
}

TrashFunction trash_function(platform::Trash& trash) {
  return [&trash](const std::filesystem::path& item) { return trash.move_to_trash(item); };
}

LocalTime local_now(const EngineSettings& settings) { return settings.local_time(settings.clock->unix_millis()); }

// Iterators of a std::map survive inserts and the erasure of other entries. A file saved after
// this call is not among the places.
std::vector<std::map<std::int64_t, FileState>::iterator> saved_file_places(SyncState& state) {
  std::vector<std::map<std::int64_t, FileState>::iterator> places;
  places.reserve(state.files.size());
  for (auto it = state.files.begin(); it != state.files.end(); ++it) places.push_back(it);
  return places;
}

void write_state_now(RunContext& ctx) {
  const platform::Clock& clock = *ctx.settings->clock;
  const platform::MonotonicTime start = clock.monotonic_now();
  ctx.save_state();
  const platform::MonotonicTime end = clock.monotonic_now();
  // Replacing the whole record also clears `pending`: the write just made holds the put-off
  // changes too.
  ctx.state_writes = StateWrites{end, end - start, false};
}

void write_state_soon(RunContext& ctx) {
  const StateWrites& last = ctx.state_writes;
  // The first write of a run is made at once. After one that took 200 ms, the next waits until 2 s
  // have passed since its end.
  if (!last.last_end ||
      ctx.settings->clock->monotonic_now() - *last.last_end >= kStateWriteSpacing * last.last_took) {
    write_state_now(ctx);
  } else {
    // No timer makes this write. It waits for a later call of write_state_soon that is due, or for
    // write_state_now or write_pending_state.
    ctx.state_writes.pending = true;
  }
}

void write_pending_state(RunContext& ctx) {
  if (ctx.state_writes.pending) write_state_now(ctx);
}

RunOutcome take_outcome(RunContext& ctx) {
  // Leaves the context's lists moved from, so nothing may read them afterwards.
  return RunOutcome{std::move(ctx.problems), std::move(ctx.holds), ctx.more_work};
}

std::expected<void, SyncError> record_problem(RunContext& ctx, std::string_view path, SyncError error) {
  // Kinds other than Api and Local keep this value. Among Api errors a 503 ends the run, while a
  // 409 or a 507 is recorded.
  bool ends_run = true;
  if (const Api* api = as_api(error)) {
    ends_run = api->status >= 500 && api->status != 507;
  } else if (std::holds_alternative<Local>(error)) {
    ends_run = false;
  }
  if (ends_run) return std::unexpected(std::move(error));
  ctx.problems.push_back(Problem{std::string(path), error_code(error), error_message(error)});
  return {};
}

void record_local_problem(RunContext& ctx, std::string_view path, const platform::Error& error) {
  ctx.problems.push_back(Problem{std::string(path), std::string(kLocalProblem), error.to_string()});
  ctx.more_work = true;
}

void push_activity(SyncState& state, std::int64_t at_ms, std::string_view kind, std::string_view side,
                   std::string_view path, bool is_folder) {
  if (path.empty()) return;
  state.activity.push_back(Activity{at_ms, std::string(kind), std::string(side), std::string(path), is_folder});
  if (state.activity.size() > kMaxActivity) {
    // The oldest entries are at the front: with 201 entries the first one goes.
    state.activity.erase(state.activity.begin(),
                         state.activity.begin() + static_cast<std::ptrdiff_t>(state.activity.size() - kMaxActivity));
  }
}

void push_activity(RunContext& ctx, std::string_view kind, std::string_view side, std::string_view path,
                   bool is_folder) {
  push_activity(*ctx.state, ctx.settings->clock->unix_millis(), kind, side, path, is_folder);
}

bool is_excluded(const RunContext& ctx, std::int64_t folder_id) {
  if (ctx.excluded.empty()) return false;
  std::optional<std::int64_t> top = remote_top(ctx.remote_folders, folder_id);
  if (!top) {
    // Reached when the service's folders do not know the folder or its links are broken; the saved
    // chain starts with the top-level folder.
    const std::vector<std::int64_t> chain = folder_chain(ctx.state->folders, folder_id);
    // A folder that neither side can place counts as not excluded.
    if (chain.empty()) return false;
    top = chain.front();
  }
  return ctx.excluded.contains(*top);
}

bool under_unreadable(const std::vector<std::string>& unreadable, std::string_view path) {
  if (unreadable.empty()) return false;
  const std::string key = relative_key(path);
  for (const std::string& entry : unreadable) {
    if (entry.empty() || key == entry) return true;
    // The slash check keeps siblings apart: entry "docs" covers "docs/a.txt" but not
    // "docs2/a.txt".
    if (key.size() > entry.size() && key.starts_with(entry) && key[entry.size()] == '/') return true;
  }
  return false;
}

std::string folder_path(const SyncState& state, std::int64_t folder_id) {
  std::string path;
  for (std::int64_t id : folder_chain(state.folders, folder_id)) {
    const auto it = state.folders.find(id);
    if (it == state.folders.end()) continue;
    if (!path.empty()) path += '/';
    path += it->second.local_name;
  }
  return path;
}

std::string file_path(const SyncState& state, std::int64_t file_id) {
  const auto it = state.files.find(file_id);
  // An unknown id gives an empty path, which push_activity then leaves unrecorded.
  if (it == state.files.end()) return {};
  const FileState& file = it->second;
  if (!file.folder_id) return file.local_name;
  std::string folder = folder_path(state, *file.folder_id);
  if (folder.empty()) return file.local_name;
  return folder + "/" + file.local_name;
}

}  // namespace file_sync

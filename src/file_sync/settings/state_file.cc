#include "file_sync/settings/state_file.h"

#include "file_sync/names/names.h"
#include "file_sync/settings/origins.h"
#include "platform/fs.h"

namespace file_sync {

namespace json = platform::json;

constexpr auto json_record(json::Tag<FolderState>) {
  return json::record<FolderState>("FolderState",
                                   json::object_only("parent_id", &FolderState::parent_id),
                                   json::required("name", &FolderState::name),
                                   json::required("local_name", &FolderState::local_name),
                                   json::defaulted("fid", &FolderState::fid),
                                   json::defaulted("birth_ns", &FolderState::birth_ns));
}

constexpr auto json_record(json::Tag<FileState>) {
  return json::record<FileState>(
      "FileState", json::object_only("folder_id", &FileState::folder_id),
      json::required("name", &FileState::name),
      json::required("local_name", &FileState::local_name),
      json::required("version", &FileState::version), json::required("size", &FileState::size),
      json::required("mtime_ms", &FileState::mtime_ms),
      json::defaulted("sha256", &FileState::sha256), json::defaulted("fid", &FileState::fid),
      json::defaulted("birth_ns", &FileState::birth_ns));
}

constexpr auto json_record(json::Tag<Skipped>) {
  return json::record<Skipped>("Skipped", json::required("code", &Skipped::code),
                               json::required("message", &Skipped::message),
                               json::required("size", &Skipped::size),
                               json::required("mtime_ms", &Skipped::mtime_ms));
}

constexpr auto json_record(json::Tag<Activity>) {
  return json::record<Activity>(
      "Activity", json::required("at", &Activity::at), json::required("kind", &Activity::kind),
      json::required("side", &Activity::side), json::required("path", &Activity::path),
      json::defaulted("folder", &Activity::folder));
}

// Every member is defaulted, so "{}" reads as an empty state.
constexpr auto json_record(json::Tag<SyncState>) {
  return json::record<SyncState>("SyncState", json::defaulted("folders", &SyncState::folders),
                                 json::defaulted("files", &SyncState::files),
                                 json::defaulted("skipped", &SyncState::skipped),
                                 json::defaulted("last_synced_at", &SyncState::last_synced_at),
                                 json::defaulted("activity", &SyncState::activity));
}

namespace {

// A state file of a huge workspace stays far below this; anything bigger is not ours.
constexpr std::size_t kMaxStateBytes = 512u << 20;

}  // namespace

std::filesystem::path state_file_path(const std::filesystem::path& data_dir,
                                      const Account& account) {
  std::string slug = normalized_api_base(account.api_base);
  for (char& c : slug) {
    if (c == ':' || c == '/') c = '_';
  }
  return data_dir / kStateFolderName /
         (slug + "-" + std::to_string(account.workspace_id) + "-" +
          std::to_string(account.user_id) + ".json");
}

std::expected<SyncState, json::ReadError> parse_sync_state(std::string_view text) {
  auto state = json::read_text<SyncState>(text);
  if (!state) return state;
  // A birth time of 0 is what some file systems report for every item, and an earlier program
  // saved it as it came: it tells nothing, as the status never gives it now.
  const auto forget_zero = [](std::optional<std::int64_t>& birth_ns) {
    if (birth_ns == 0) birth_ns.reset();
  };
  for (auto& [id, folder] : state->folders) forget_zero(folder.birth_ns);
  for (auto& [id, file] : state->files) forget_zero(file.birth_ns);
  return state;
}

SyncState load_sync_state(const std::filesystem::path& path) {
  auto text = platform::read_file(path, kMaxStateBytes);
  if (!text) return {};
  auto state = parse_sync_state(*text);
  if (!state) return {};
  // The engine joins saved local names onto the sync folder; a damaged or planted file must not
  // steer it outside.
  drop_unsafe_records(*state);
  return std::move(*state);
}

bool drop_unsafe_records(SyncState& state) {
  bool dropped = false;
  // Ids are collected first because erasing from the map while the loop walks it would invalidate
  // the iterator in use.
  std::vector<std::int64_t> folders;
  for (const auto& [id, folder] : state.folders) {
    if (!is_safe_local_name(folder.local_name)) folders.push_back(id);
  }
  // An id may already be gone by its turn, taken along with an unsafe folder above it; erasing it
  // again does nothing.
  for (std::int64_t id : folders) {
    forget_folder_subtree(state, id);
    // A folder on a loop of parent links has no chain, so the subtree removal leaves it (and its
    // files) in place; it must go all the same.
    state.folders.erase(id);
    std::erase_if(state.files, [&](const auto& entry) { return entry.second.folder_id == id; });
    dropped = true;
  }
  // Folders went first, so this pass sees only files that outlived them. An unsafe file loses just
  // its own record, and the "or" keeps a true result from an earlier entry or folder.
  std::erase_if(state.files, [&](const auto& entry) {
    const bool unsafe = !is_safe_local_name(entry.second.local_name);
    dropped = dropped || unsafe;
    return unsafe;
  });
  return dropped;
}

void serialize_activity_list(json::Writer& writer, std::string_view key,
                             const std::vector<Activity>& activity) {
  writer.key(key);
  writer.begin_array();
  for (const Activity& entry : activity) writer.write(entry);
  writer.end_array();
}

// The activity helper writes its key into the object opened here, so it has to run before
// end_object; the text is taken only once the object is closed.
std::string sync_state_text(const SyncState& state) {
  json::Writer writer(json::Style::kCompact);
  writer.begin_object();
  writer.member("folders", state.folders);
  writer.member("files", state.files);
  writer.member("skipped", state.skipped);
  writer.member("last_synced_at", state.last_synced_at);
  serialize_activity_list(writer, "activity", state.activity);
  writer.end_object();
  return writer.take();
}

}  // namespace file_sync

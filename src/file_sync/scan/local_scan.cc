#include "file_sync/scan/local_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "file_sync/names/names.h"
#include "file_sync/scan/open_beneath.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

constexpr std::size_t kHashPiece = 64 * 1024;

bool is_valid_name(std::string_view name) { return is_plain_ascii(name) || platform::is_valid_utf8(name); }

// Errors that mean the folder is no longer what the scan found: gone, or swapped for a link or a
// file. The folder is passed over as vanished.
bool is_vanished(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR; }

struct PendingFolder {
  std::string path;
  std::string key;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::size_t entry = kUnknownEntry;  // its entry; none for the sync folder itself
};

struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  // The name's first 8 bytes as one big-endian number, zeros after a shorter name: names hold no
  // zero byte, so ordering by it first, then by the whole name, is the byte order of the names,
  // and most pairs are told apart without a call to compare the names.
  std::uint64_t head = 0;
};

std::uint64_t name_head(std::string_view name) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return head;
}

// The saved items a listed folder holds, by their local names, to tell which of two or more names
// with one key the saved state means. Built on the first twins a walk meets, so that a walk without
// twins pays nothing for it.
class SavedNames {
 public:
  explicit SavedNames(const SyncState* state) : state_(state) {}

  // Of `twins` (names with one key in `folder`), the position of the one whose exact bytes a saved
  // item of that folder has as its local name. Several such items: one of the twin's own kind first,
  // then the one the path index tries first (folders before files, then the lower id), because that
  // is the item the kept entry is matched to.
  std::optional<std::size_t> preferred(const PendingFolder& folder, std::span<LocalEntry* const> twins) {
    if (state_ == nullptr) return std::nullopt;
    if (!built_) build();
    // The saved folders this folder is: by the path their saved names give, else by identity, as
    // the path index finds them. The top of the sync folder holds the items without a parent.
    static const std::vector<std::optional<std::int64_t>> kTop{std::nullopt};
    const std::vector<std::optional<std::int64_t>>* holders = &kTop;
    if (!folder.key.empty()) {
      if (const auto by_key = folders_by_key_.find(folder.key); by_key != folders_by_key_.end()) {
        holders = &by_key->second;
      } else if (const auto by_fid = folders_by_fid_.find(identity_text(folder.device, folder.inode));
                 by_fid != folders_by_fid_.end()) {
        holders = &by_fid->second;
      } else {
        return std::nullopt;
      }
    }
    std::optional<std::pair<std::tuple<bool, bool, std::int64_t>, std::size_t>> best;  // (rank, twin)
    for (std::size_t i = 0; i < twins.size(); ++i) {
      for (const std::optional<std::int64_t>& holder : *holders) {
        const Names& names = names_in(holder);
        const auto named = names.find(twins[i]->name);
        if (named == names.end()) continue;
        for (const bool is_file : {false, true}) {
          const std::optional<std::int64_t>& id = is_file ? named->second.file : named->second.folder;
          if (!id) continue;
          const std::tuple<bool, bool, std::int64_t> rank{is_file == twins[i]->is_dir, is_file, *id};
          if (!best || rank < best->first) best.emplace(rank, i);
        }
      }
    }
    if (!best) return std::nullopt;
    return best->second;
  }

 private:
  // A saved item in a saved folder; the name points into the saved state, which outlives the walk.
  struct Child {
    std::string_view name;
    std::int64_t id = 0;
    bool is_file = false;
  };
  // The lowest ids of the saved folder and of the saved file with one name in one saved folder.
  struct Named {
    std::optional<std::int64_t> folder;
    std::optional<std::int64_t> file;
  };

  // The saved items of `holder` (none: the top) by name, made on first use: only folders with twins
  // pay for it, and each once.
  using Names = std::unordered_map<std::string_view, Named>;
  const Names& names_in(const std::optional<std::int64_t>& holder) {
    Names* names = nullptr;
    const std::vector<Child>* children = nullptr;
    if (!holder) {
      if (top_names_) return *top_names_;
      names = &top_names_.emplace();
      children = &top_;
    } else {
      if (const auto known = inside_names_.find(*holder); known != inside_names_.end()) return known->second;
      names = &inside_names_[*holder];
      if (const auto found = inside_.find(*holder); found != inside_.end()) children = &found->second;
    }
    if (children != nullptr) {
      for (const Child& child : *children) {
        std::optional<std::int64_t>& first = child.is_file ? (*names)[child.name].file : (*names)[child.name].folder;
        if (!first) first = child.id;  // the ids come in ascending order
      }
    }
    return *names;
  }

  void build() {
    built_ = true;
    // Key of each saved folder's saved path; none on a loop, below an unsaved parent or an unsafe name.
    std::unordered_map<std::int64_t, std::optional<std::string>> keys;
    const auto add = [this](const std::optional<std::int64_t>& holder, const std::string& name, std::int64_t id,
                            bool is_file) {
      if (!is_safe_local_name(name)) return;
      (holder ? inside_[*holder] : top_).push_back(Child{name, id, is_file});
    };
    for (const auto& [id, folder] : state_->folders) {
      add(folder.parent_id, folder.local_name, id, false);
      if (folder.fid) folders_by_fid_[*folder.fid].emplace_back(id);
      const std::vector<std::int64_t> chain = folder_chain(state_->folders, id);
      if (chain.empty() || state_->folders.at(chain.front()).parent_id) continue;
      std::optional<std::string> key = std::string();
      for (const std::int64_t link : chain) {
        if (const auto known = keys.find(link); known != keys.end()) {
          key = known->second;
        } else {
          const std::string& name = state_->folders.at(link).local_name;
          if (key && is_safe_local_name(name)) {
            key = path_key(*key, name);
          } else {
            key.reset();
          }
          keys.emplace(link, key);
        }
      }
      if (key) folders_by_key_[*key].emplace_back(id);
    }
    for (const auto& [id, file] : state_->files) {
      add(file.folder_id, file.local_name, id, true);
    }
  }

  const SyncState* state_;
  bool built_ = false;
  std::unordered_map<std::string, std::vector<std::optional<std::int64_t>>> folders_by_key_;  // ids ascending
  std::unordered_map<std::string, std::vector<std::optional<std::int64_t>>> folders_by_fid_;
  // Saved items at the top and by the saved folder holding them, in ascending id order.
  std::vector<Child> top_;
  std::unordered_map<std::int64_t, std::vector<Child>> inside_;
  std::optional<Names> top_names_;
  std::unordered_map<std::int64_t, Names> inside_names_;
};

// `twins` are the items of one folder left out because an entry of the same folder already had their
// key. Where a saved item names one of them, it takes that entry's place (the entry index, its key
// and its place in `children` stay), and the one it replaces becomes a twin. All are then shadowed.
void keep_saved_twins(LocalScan& scan, const PendingFolder& folder, std::vector<LocalEntry>& twins,
                      SavedNames& saved, ScanFindings& findings) {
  std::vector<std::size_t> order(twins.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return twins[a].key < twins[b].key; });
  std::vector<LocalEntry*> group;
  for (std::size_t start = 0; start < order.size();) {
    const std::string& key = twins[order[start]].key;
    group.assign(1, &scan.entries[scan.by_key.at(key)]);
    std::size_t end = start;
    for (; end < order.size() && twins[order[end]].key == key; ++end) group.push_back(&twins[order[end]]);
    if (const auto keep = saved.preferred(folder, group); keep && *keep != 0) std::swap(*group[0], *group[*keep]);
    start = end;
  }
  for (LocalEntry& twin : twins) findings.shadowed.push_back(std::move(twin.path));
}

// path_key(parent_key, name) into `out`, reusing its storage for a plain ASCII name.
void key_into(std::string& out, std::string_view parent_key, std::string_view name) {
  if (!is_plain_ascii(name)) {
    out = path_key(parent_key, name);
    return;
  }
  out.assign(parent_key);
  if (!parent_key.empty()) out += '/';
  for (const char c : name) out += platform::ascii_lower(c);
}

std::string child_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out += '/';
  out += name;
  return out;
}

// The saved items directly inside one saved folder, by identity: folder ids, and file ids. A folder
// is listed as soon as it holds any saved item, with an identity or without.
struct SavedChildren {
  std::unordered_multimap<std::string, std::int64_t> folders;
  std::unordered_multimap<std::string, std::int64_t> files;
};

// Whether an item found by its device and inode is the saved one, by the birth times alone: none
// when either is not known, and the item's looks must decide.
std::optional<bool> same_by_birth(const std::optional<std::int64_t>& saved, const std::optional<std::int64_t>& found) {
  if (!saved || !found) return std::nullopt;
  return *saved == *found;
}

// Room for the identity text of any device and inode.
using IdentityBuffer = std::array<char, 80>;

// Writes the identity text of `device` and `inode` into `out`, with no allocation, as a run
// compares it with every saved file's: its view into `out`.
std::string_view identity_chars(IdentityBuffer& out, std::uint64_t device, std::uint64_t inode) {
  char* at = out.data();
  char* const end = out.data() + out.size();
  const auto put = [&](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
  put("Inode { device_id: ");
  at = std::to_chars(at, end, device).ptr;
  put(", inode_number: ");
  at = std::to_chars(at, end, inode).ptr;
  put(" }");
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

// Whether `fid` is the identity text of `inode` on any device.
bool names_inode(std::string_view fid, std::uint64_t inode) {
  IdentityBuffer buffer;
  std::string_view tail = identity_chars(buffer, 0, inode);
  constexpr std::string_view kHead = "Inode { device_id: ";
  tail.remove_prefix(kHead.size() + 1);
  if (!fid.starts_with(kHead) || !fid.ends_with(tail) || fid.size() <= kHead.size() + tail.size()) return false;
  const std::string_view device = fid.substr(kHead.size(), fid.size() - kHead.size() - tail.size());
  return std::all_of(device.begin(), device.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::unordered_map<std::int64_t, SavedChildren> saved_children_by_folder(const SyncState& state) {
  std::unordered_map<std::int64_t, SavedChildren> out;
  for (const auto& [id, folder] : state.folders) {
    if (!folder.parent_id) continue;
    SavedChildren& children = out[*folder.parent_id];
    if (folder.fid) children.folders.emplace(*folder.fid, id);
  }
  for (const auto& [id, file] : state.files) {
    if (!file.folder_id) continue;
    SavedChildren& children = out[*file.folder_id];
    if (file.fid) children.files.emplace(*file.fid, id);
  }
  return out;
}

}  // namespace

std::size_t table_seed() {
  static const std::size_t seed = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
  return seed;
}

void KeyIndex::reserve(std::size_t count) {
  items_.reserve(count);
  keys_.reserve(count * 24);
  std::size_t wanted = 16;
  while (wanted < count * 2) wanted *= 2;
  if (wanted > slots_.size()) {
    slots_.assign(wanted, 0);
    for (std::size_t i = 0; i < items_.size(); ++i) slots_[slot_for(key_of(items_[i]), items_[i].hash)] =
        static_cast<std::uint32_t>(i + 1);
  }
}

void KeyIndex::grow() { reserve(std::max<std::size_t>(items_.size() * 2, 8)); }

std::size_t KeyIndex::slot_for(std::string_view key, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return at;
    const Item& item = items_[slot - 1];
    if (item.hash == hash && key_of(item) == key) return at;
  }
}

bool KeyIndex::try_emplace(std::string_view key, std::size_t entry) {
  // At most half full, so that a probe stays short and always ends at an empty slot.
  if ((items_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t hash = mix_key(std::hash<std::string_view>{}(key), seed_);
  const std::size_t at = slot_for(key, hash);
  if (slots_[at] != 0) return false;
  items_.push_back(Item{entry, keys_.size(), key.size(), hash});
  keys_.append(key);
  slots_[at] = static_cast<std::uint32_t>(items_.size());
  return true;
}

KeyIndex::const_iterator KeyIndex::find(std::string_view key) const {
  if (items_.empty()) return end();
  const std::size_t hash = mix_key(std::hash<std::string_view>{}(key), seed_);
  const std::uint32_t slot = slots_[slot_for(key, hash)];
  return slot == 0 ? end() : items_.data() + (slot - 1);
}

std::size_t KeyIndex::at(std::string_view key) const {
  const const_iterator found = find(key);
  if (found == end()) throw std::out_of_range("KeyIndex::at");
  return found->second;
}

int open_folder_beneath(int root_fd, std::string_view relative) {
  int current = -1;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string name(relative.substr(start, slash - start));
    start = slash + 1;
    if (name.empty()) continue;
    const int next = openat(current < 0 ? root_fd : current, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    if (current >= 0) close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  if (current < 0) current = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  return current;
}

std::int64_t time_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1'000'000'000) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::string identity_text(std::uint64_t device, std::uint64_t inode) {
  IdentityBuffer buffer;
  return std::string(identity_chars(buffer, device, inode));
}

bool identity_changed(const LocalEntry& entry, const std::optional<std::string>& fid,
                      const std::optional<std::int64_t>& birth_ns) {
  if (entry.birth_ns && birth_ns && *entry.birth_ns != *birth_ns) return true;
  if (!fid) return false;
  IdentityBuffer buffer;
  return *fid != identity_chars(buffer, entry.device, entry.inode);
}

std::optional<std::string> file_identity(const std::filesystem::path& path) { return item_identity(path).fid; }

ItemIdentity item_identity(const std::filesystem::path& path) {
  const auto status = platform::item_status(path);
  if (!status) return {};
  return {identity_text(status->device, status->inode), status->birth_ns};
}

std::expected<LocalScan, SyncError> walk_sync_folder(const std::filesystem::path& root, ScanFindings& findings,
                                                     const ScanHooks& hooks) {
  return walk_sync_folder(root, nullptr, findings, hooks);
}

std::expected<LocalScan, SyncError> walk_sync_folder(const std::filesystem::path& root, const SyncState* saved,
                                                     ScanFindings& findings, const ScanHooks& hooks) {
  // The sync folder itself may be reached through a link: it is where the user chose to sync.
  platform::UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    return std::unexpected(Local{platform::error_from_errno(errno, "open " + root.string()).to_string()});
  }
  struct stat root_st {};
  if (fstat(root_fd.get(), &root_st) != 0) {
    return std::unexpected(Local{platform::error_from_errno(errno, "stat " + root.string()).to_string()});
  }

  LocalScan scan;
  if (saved != nullptr) {
    // A synced tree holds about what the saved state knows: sized once, the maps are not rebuilt
    // again and again as the walk grows them.
    const std::size_t known = saved->folders.size() + saved->files.size();
    scan.entries.reserve(known);
    scan.by_key.reserve(known);
    scan.children.reserve(saved->folders.size() + 1);
  }
  std::vector<PendingFolder> stack;
  stack.push_back(PendingFolder{"", "", static_cast<std::uint64_t>(root_st.st_dev),
                                static_cast<std::uint64_t>(root_st.st_ino)});
  std::vector<Listed> listed;
  std::vector<std::uint32_t> order;  // positions in `listed`, in byte order of the names
  std::vector<LocalEntry> twins;
  SavedNames saved_names(saved);
  bool first = true;

  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    if (hooks.before_listing) hooks.before_listing(folder.path);

    int fd = first ? fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0) : open_folder_beneath(root_fd.get(), folder.path);
    if (fd < 0) {
      const int error = errno;
      if (first) return std::unexpected(Local{platform::error_from_errno(error, "open " + root.string()).to_string()});
      if (!is_vanished(error)) findings.unreadable.push_back(folder.path);
      continue;
    }
    first = false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      findings.unreadable.push_back(folder.path);
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_dev) != folder.device ||
        static_cast<std::uint64_t>(st.st_ino) != folder.inode) {
      // Another folder took its place since it was found. Its entry stays without children, so
      // nothing below may count as gone: it is unreadable for this scan.
      close(fd);
      findings.unreadable.push_back(folder.path);
      continue;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      findings.unreadable.push_back(folder.path);
      continue;
    }

    listed.clear();
    bool listing_failed = false;
    while (true) {
      errno = 0;
      const dirent* item = readdir(dir);
      if (item == nullptr) {
        listing_failed = errno != 0;
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      listed.push_back(Listed{std::string(name), item->d_type, name_head(name)});
    }
    // Their positions are sorted rather than the items themselves, which are dearer to move.
    order.resize(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const Listed& x = listed[a];
      const Listed& y = listed[b];
      return x.head != y.head ? x.head < y.head : x.name < y.name;
    });

    const int dir_fd = dirfd(dir);
    const std::size_t first_entry = scan.entries.size();
    twins.clear();
    std::vector<std::size_t>* kept = nullptr;  // children of this folder, made on its first kept item
    for (const std::uint32_t at : order) {
      Listed& item = listed[at];
      if (!is_valid_name(item.name) || is_ignored_name(item.name)) continue;
      if (item.type != DT_UNKNOWN && item.type != DT_DIR && item.type != DT_REG) continue;
      std::string path = child_path(folder.path, item.name);
      // The birth time comes in the same call as the rest of the status.
      const auto item_st = platform::item_status_at(dir_fd, item.name.c_str());
      if (!item_st) {
        if (item_st.error().kind != platform::ErrorKind::kNotFound) findings.unreadable.push_back(std::move(path));
        continue;
      }
      // The status decides: the item may have been replaced since it was listed.
      const bool is_dir = S_ISDIR(item_st->mode);
      if (!is_dir && !S_ISREG(item_st->mode)) continue;

      const std::size_t index = scan.entries.size();
      LocalEntry entry;
      entry.path = std::move(path);
      entry.key = path_key(folder.key, item.name);
      entry.parent_key = folder.key;
      entry.name = std::move(item.name);
      entry.size = is_dir ? 0 : item_st->size;
      entry.mtime_ms = time_ms(item_st->mtime_sec, item_st->mtime_nsec);
      entry.is_dir = is_dir;
      entry.device = item_st->device;
      entry.inode = item_st->inode;
      entry.birth_ns = item_st->birth_ns;
      entry.parent_entry = folder.entry;
      if (!scan.by_key.try_emplace(entry.key, index)) {
        twins.push_back(std::move(entry));  // which of them keeps the key is settled below
        continue;
      }
      if (kept == nullptr) kept = &scan.children[folder.key];
      kept->push_back(index);
      scan.entries.push_back(std::move(entry));
    }
    closedir(dir);
    if (!twins.empty()) keep_saved_twins(scan, folder, twins, saved_names, findings);
    // Pushed only now, since a twin may have taken a folder's place; the one left out is not listed.
    for (std::size_t i = first_entry; i < scan.entries.size(); ++i) {
      const LocalEntry& entry = scan.entries[i];
      if (entry.is_dir) stack.push_back(PendingFolder{entry.path, entry.key, entry.device, entry.inode, i});
    }
    if (listing_failed) findings.unreadable.push_back(folder.path);
  }
  return scan;
}

PathIndex build_path_index(const SyncState& state, const LocalScan& scan) {
  PathIndex index;
  index.folder_entries.reserve(state.folders.size());
  index.file_entries.reserve(state.files.size());
  index.entry_ids.reserve(std::min(scan.entries.size(), state.folders.size() + state.files.size()));

  std::vector<std::pair<std::size_t, std::int64_t>> by_depth;  // (depth, id), ids ascending
  by_depth.reserve(state.folders.size());
  for (const auto& [id, folder] : state.folders) by_depth.emplace_back(folder_chain(state.folders, id).size(), id);
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string key;  // one buffer for every expected key: most are built without an allocation
  auto expected_entry = [&](const std::optional<std::int64_t>& parent, const std::string& local_name,
                            bool want_dir) -> std::optional<std::size_t> {
    if (!is_safe_local_name(local_name)) return std::nullopt;
    if (!parent) {
      key_into(key, "", local_name);
    } else if (const auto it = index.folder_entries.find(*parent); it != index.folder_entries.end()) {
      key_into(key, scan.entries[it->second].key, local_name);
    } else {
      return std::nullopt;
    }
    const auto found = scan.by_key.find(key);
    if (found == scan.by_key.end() || scan.entries[found->second].is_dir != want_dir ||
        index.entry_ids.contains(found->second)) {
      return std::nullopt;
    }
    return found->second;
  };

  // A device and inode number freed by a deletion is soon handed to a new item, so an identity
  // match alone would take "delete X, create Y" for "rename X to Y" and send Y's name and content
  // over X at the service, where X's deletion could then never be undone. The birth time tells
  // the two apart where the file system keeps one: the new item was born after the old one. Where
  // it does not, an item found only by its identity must still look like the saved one: a folder
  // holds one of its saved children, itself looking like the saved child, or is empty as the saved
  // folder was. That passes over a folder renamed before anything in it was saved, or whose files
  // were all saved anew, which the birth time does not.
  std::optional<std::unordered_map<std::string, std::size_t>> folder_identities;
  std::optional<std::unordered_map<std::int64_t, SavedChildren>> saved_children;
  // A child proves nothing by its identity alone, as a whole tree deleted and made anew hands its
  // numbers out again: it must be born when the saved child was or, where that is not known, a
  // file must have its saved size and time, and a folder must in turn look like its saved folder.
  // Walked with a list rather than by recursion, as a tree may be deep.
  std::vector<std::pair<std::int64_t, std::size_t>> to_check;  // (saved folder id, entry index)
  const auto looks_like_saved_folder = [&](std::int64_t id, std::size_t candidate) {
    if (!saved_children) saved_children = saved_children_by_folder(state);
    to_check.assign(1, {id, candidate});
    while (!to_check.empty()) {
      const auto [folder_id, entry] = to_check.back();
      to_check.pop_back();
      const auto listed = scan.children.find(scan.entries[entry].key);
      const bool empty_here = listed == scan.children.end() || listed->second.empty();
      const auto saved = saved_children->find(folder_id);
      if (saved == saved_children->end()) {
        if (empty_here) return true;
        continue;
      }
      if (empty_here) continue;
      for (const std::size_t child : listed->second) {
        const LocalEntry& inside = scan.entries[child];
        const auto [first, last] =
            (inside.is_dir ? saved->second.folders : saved->second.files).equal_range(entry_identity(inside));
        for (auto it = first; it != last; ++it) {
          if (inside.is_dir) {
            const auto by_birth = same_by_birth(state.folders.at(it->second).birth_ns, inside.birth_ns);
            if (!by_birth) {
              to_check.emplace_back(it->second, child);
            } else if (*by_birth) {
              return true;
            }
            continue;
          }
          const FileState& file = state.files.at(it->second);
          const auto by_birth = same_by_birth(file.birth_ns, inside.birth_ns);
          if (by_birth ? *by_birth : inside.size == file.size && inside.mtime_ms == file.mtime_ms) return true;
        }
      }
    }
    return false;
  };
  for (const auto& [depth, id] : by_depth) {
    const FolderState& folder = state.folders.at(id);
    std::optional<std::size_t> entry = expected_entry(folder.parent_id, folder.local_name, true);
    if (!entry && folder.fid && is_safe_local_name(folder.local_name)) {
      if (!folder_identities) {
        folder_identities.emplace();
        for (std::size_t i = 0; i < scan.entries.size(); ++i) {
          if (scan.entries[i].is_dir) (*folder_identities)[entry_identity(scan.entries[i])] = i;
        }
      }
      const auto found = folder_identities->find(*folder.fid);
      if (found != folder_identities->end() && !index.entry_ids.contains(found->second)) {
        const auto by_birth = same_by_birth(folder.birth_ns, scan.entries[found->second].birth_ns);
        if (by_birth ? *by_birth : looks_like_saved_folder(id, found->second)) entry = found->second;
      }
    }
    if (entry) {
      index.folder_entries.emplace(id, *entry);
      index.entry_ids.emplace(*entry, id);
    }
  }

  std::vector<std::int64_t> pending;
  for (const auto& [id, file] : state.files) {
    if (const auto entry = expected_entry(file.folder_id, file.local_name, false)) {
      index.file_entries.emplace(id, *entry);
      index.entry_ids.emplace(*entry, id);
    } else if (file.fid && is_safe_local_name(file.local_name)) {
      pending.push_back(id);
    }
  }
  if (!pending.empty()) {
    std::unordered_map<std::string, std::size_t> identities;
    for (std::size_t i = 0; i < scan.entries.size(); ++i) {
      if (!scan.entries[i].is_dir && !index.entry_ids.contains(i)) identities[entry_identity(scan.entries[i])] = i;
    }
    for (std::int64_t id : pending) {
      // Without both birth times, a file found only by identity must still have its saved size and
      // time, as a rename or a move leaves them; anything else is a new file on a reused inode.
      const FileState& file = state.files.at(id);
      const auto found = identities.find(*file.fid);
      if (found == identities.end() || index.entry_ids.contains(found->second)) continue;
      const LocalEntry& candidate = scan.entries[found->second];
      const auto by_birth = same_by_birth(file.birth_ns, candidate.birth_ns);
      if (by_birth ? !*by_birth : candidate.size != file.size || candidate.mtime_ms != file.mtime_ms) continue;
      index.file_entries.emplace(id, found->second);
      index.entry_ids.emplace(found->second, id);
    }
  }
  return index;
}

std::expected<std::string, platform::Error> sha256_file(const std::filesystem::path& path) {
  const std::string context = "read " + path.string();
  // O_NONBLOCK: a FIFO planted under the name must not hang the run; it is refused below.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::error_from_errno(errno, "open " + path.string()));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(platform::error_from_errno(errno, context));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(platform::make_error(S_ISDIR(st.st_mode) ? platform::ErrorKind::kIsADirectory
                                                                    : platform::ErrorKind::kInvalidInput,
                                                "not a regular file", context));
  }
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  platform::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kHashPiece);
  while (true) {
    const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(platform::error_from_errno(errno, context));
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  const platform::Sha256Digest digest = hasher.finish();
  return platform::hex_digest(digest);
}

bool adopt_birth_times(SyncState& state, const LocalScan& scan, const PathIndex& index) {
  bool changed = false;
  // Records that have a birth time, nearly all once one run has passed, cost a test each.
  const auto adopt = [&](auto& records, const IdTable<std::int64_t, std::size_t>& entries) {
    for (auto& [id, saved] : records) {
      if (saved.birth_ns || !saved.fid) continue;
      const auto found = entries.find(id);
      if (found == entries.end()) continue;
      const LocalEntry& entry = scan.entries[found->second];
      if (!entry.birth_ns || *saved.fid != entry_identity(entry)) continue;
      saved.birth_ns = entry.birth_ns;
      changed = true;
    }
  };
  adopt(state.folders, index.folder_entries);
  adopt(state.files, index.file_entries);
  return changed;
}

bool local_changed(const std::filesystem::path& root, SyncState& state, const LocalEntry& entry,
                   std::int64_t file_id, const FileState& file) {
  // The same bytes may have been saved as a new file over the old one: what finds the file after a
  // later rename is the identity it has now.
  const auto take_identity = [&] {
    if (const auto it = state.files.find(file_id); it != state.files.end()) {
      it->second.mtime_ms = entry.mtime_ms;
      it->second.fid = entry_identity(entry);
      it->second.birth_ns = entry.birth_ns;
    }
  };
  // Under its saved size and time, another file is one saved anew within the same millisecond, or
  // another synced file moved or swapped here (an archive gives its files one time): only the
  // bytes tell which.
  if (entry.size == file.size && entry.mtime_ms == file.mtime_ms) {
    if (!identity_changed(entry, file.fid, file.birth_ns)) return false;
    // Its inode under another device number, born when it was (where both times are known): the
    // same file, its file system mounted again under another number (a removable drive, a network
    // or FUSE mount, a btrfs subvolume after a restart). Nothing to read, and no change to send.
    const bool born_again = entry.birth_ns && file.birth_ns && *entry.birth_ns != *file.birth_ns;
    if (!born_again && file.fid && names_inode(*file.fid, entry.inode)) {
      take_identity();
      return false;
    }
  }
  if (entry.size != file.size) return true;
  if (!file.sha256) return true;
  const auto digest = sha256_file(root / entry.path);
  if (!digest || *digest != *file.sha256) return true;
  take_identity();
  return false;
}

bool is_plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool depth_less(const LocalScan& scan, std::size_t a, std::size_t b) {
  const auto depth = [&](std::size_t i) { return std::count(scan.entries[i].path.begin(), scan.entries[i].path.end(), '/'); };
  return depth(a) < depth(b);
}

}  // namespace file_sync

// The engine's picture of a sync folder at one moment (LocalScan), the match of an account's saved
// folders and files to it (PathIndex), and the small file operations they rest on.
//
// The walk stays inside the sync folder: it never follows a symbolic link, opens every folder
// through a descriptor that cannot leave the sync folder, treats a folder that was swapped for a
// link or a file between being found and being listed as vanished, and one swapped for another
// folder as unreadable. A scan and an index built from
// it are valid together only until the sync folder changes. All functions may be called from any
// thread; they keep no state between calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_sync/api/sync_error.h"
#include "file_sync/settings/account_status.h"
#include "file_sync/settings/sync_state.h"
#include "platform/error.h"

namespace file_sync {

inline constexpr std::size_t kUnknownEntry = static_cast<std::size_t>(-1);

// One kept item: a folder or a regular file whose name may be synced.
struct LocalEntry {
  std::string path;        // relative to the sync folder, "/" between names
  std::string key;         // path_key(parent_key, name)
  std::string parent_key;  // key of the folder holding it; empty at the top
  std::string name;        // as the file system gave it (valid UTF-8)
  std::uint64_t size = 0;  // 0 for folders
  std::int64_t mtime_ms = 0;
  bool is_dir = false;
  // The item's identity from the status the scan read (the item itself, never a link's target).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Its birth time (ns since 1970), read with the rest of its status; none where the file system
  // keeps none.
  std::optional<std::int64_t> birth_ns;
  // Entry index of the folder holding it (the entry of `parent_key`), so that finding it needs no
  // key lookup; kUnknownEntry at the top of the sync folder or when not known.
  std::size_t parent_entry = kUnknownEntry;
};

// The seed of the tables' hashing, drawn once per process, so that which keys share a slot cannot
// be chosen from outside.
std::size_t table_seed();

// Mixes an integer key with a seed into a well spread hash.
inline std::size_t mix_key(std::uint64_t key, std::size_t seed) {
  std::uint64_t x = key ^ seed;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

// Entry indexes by key, one per key, for a scan's many lookups. A flat table whose keys live in one
// buffer: a walk of many items makes no allocation per item for it, and a lookup touches little
// memory. Reads like a map from key to entry index (`find(key)->second`, `at`, `contains`).
class KeyIndex {
 public:
  struct Item {
    std::size_t second = kUnknownEntry;  // the entry index
    std::size_t offset = 0;              // the key's bytes in the buffer
    std::size_t length = 0;
    std::size_t hash = 0;
  };
  using const_iterator = const Item*;

  void reserve(std::size_t count);
  // Maps `key` to `entry` unless it is there already; whether it was added.
  bool try_emplace(std::string_view key, std::size_t entry);
  const_iterator find(std::string_view key) const;
  const_iterator end() const { return items_.data() + items_.size(); }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The entry index of `key`; std::out_of_range when it is not there.
  std::size_t at(std::string_view key) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::string_view key_of(const Item& item) const { return std::string_view(keys_).substr(item.offset, item.length); }
  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t slot_for(std::string_view key, std::size_t hash) const;
  void grow();

  std::size_t seed_ = table_seed();
  std::string keys_;          // every key, one after the other
  std::vector<Item> items_;   // in the order added
  std::vector<std::uint32_t> slots_;  // open addressing: 0 empty, else item position + 1
};

struct LocalScan {
  std::vector<LocalEntry> entries;  // discovery order; the position is the entry index
  KeyIndex by_key;                  // exactly one entry per key
  // parent key -> entries directly inside, in discovery order; "" lists the top of the sync folder.
  std::unordered_map<std::string, std::vector<std::size_t>> children;
};

// What a walk met besides its entries.
struct ScanFindings {
  // Relative paths (as found, not keys) that could not be read, in the order met. "" is the sync
  // folder itself.
  std::vector<std::string> unreadable;
  // Items left out because an item with the same key came first in the same folder (names that
  // differ only in letter case or normalization): their relative paths.
  std::vector<std::string> shadowed;
};

// The problem reported for a shadowed item, with code "local".
inline constexpr std::string_view kShadowedMessage =
    "Another item in this folder has the same name apart from letter case or accents, so this one does not sync.";

// Test seams of the walk.
struct ScanHooks {
  // Called with a folder's relative path after it was found and before it is opened for listing.
  std::function<void(std::string_view relative_path)> before_listing;
};

// Walks the sync folder depth first. Each folder's items are taken in byte order of their names.
// Of two or more names with one key in one folder, the one whose bytes and kind are those of a
// saved item of that folder in `saved` keeps the key (else the first in byte order), so that the
// path index never matches a saved item to its twin; which one is kept does not depend on the
// file system's order. The others go to `findings.shadowed`. `saved` may be null. Fails only when
// the sync folder itself cannot be opened for listing (Local, with the system's text).
std::expected<LocalScan, SyncError> walk_sync_folder(const std::filesystem::path& root, const SyncState* saved,
                                                     ScanFindings& findings, const ScanHooks& hooks = {});

// The walk without saved items: of names with one key, the first in byte order is kept.
std::expected<LocalScan, SyncError> walk_sync_folder(const std::filesystem::path& root, ScanFindings& findings,
                                                     const ScanHooks& hooks = {});

// A map between ids and entry indexes that only grows, for the path index. Its pairs lie in one
// array in the order added and are found through an open-addressing array of positions, so that
// building it for many items allocates a few times in all and a lookup touches little memory.
// Reads like a map (`find(k)->second`, `at`, `contains`, `for (auto& [k, v] : table)`).
template <typename Key, typename Value>
class IdTable {
 public:
  using value_type = std::pair<Key, Value>;
  using const_iterator = const value_type*;

  void reserve(std::size_t count) {
    items_.reserve(count);
    std::size_t wanted = 16;
    while (wanted < count * 2) wanted *= 2;
    if (wanted <= slots_.size()) return;
    slots_.assign(wanted, 0);
    for (std::size_t i = 0; i < items_.size(); ++i) slots_[slot_for(items_[i].first)] = static_cast<std::uint32_t>(i + 1);
  }
  // Adds the pair unless `key` is there already; whether it was added.
  bool emplace(Key key, Value value) {
    // At most half full, so that a probe stays short and always ends at an empty slot.
    if ((items_.size() + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(items_.size() * 2, 8));
    const std::size_t at = slot_for(key);
    if (slots_[at] != 0) return false;
    items_.emplace_back(key, value);
    slots_[at] = static_cast<std::uint32_t>(items_.size());
    return true;
  }
  const_iterator find(Key key) const {
    if (items_.empty()) return end();
    const std::uint32_t slot = slots_[slot_for(key)];
    return slot == 0 ? end() : items_.data() + (slot - 1);
  }
  bool contains(Key key) const { return find(key) != end(); }
  // The value of `key`; std::out_of_range when it is not there.
  const Value& at(Key key) const {
    const const_iterator found = find(key);
    if (found == end()) throw std::out_of_range("IdTable::at");
    return found->second;
  }
  const_iterator begin() const { return items_.data(); }
  const_iterator end() const { return items_.data() + items_.size(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t slot_for(Key key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = mix_key(static_cast<std::uint64_t>(key), seed_) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0 || items_[slot - 1].first == key) return at;
    }
  }

  std::size_t seed_ = table_seed();
  std::vector<value_type> items_;
  std::vector<std::uint32_t> slots_;  // 0 empty, else item position + 1
};

// A set of entry indexes of one scan, one flag per entry.
class EntrySet {
 public:
  bool contains(std::size_t entry) const { return entry < flags_.size() && flags_[entry]; }
  void insert(std::size_t entry) {
    if (entry >= flags_.size()) flags_.resize(entry + 1);
    flags_[entry] = true;
  }
  void reserve(std::size_t entries) { flags_.reserve(entries); }

 private:
  std::vector<bool> flags_;
};

// The match of saved items to a scan's entries: by the path each should have, then by identity.
struct PathIndex {
  IdTable<std::int64_t, std::size_t> folder_entries;  // folder id -> entry index
  IdTable<std::int64_t, std::size_t> file_entries;    // file id -> entry index
  IdTable<std::size_t, std::int64_t> entry_ids;       // entry index -> folder or file id
};

// Matches the saved folders (parents first) and files of `state` to `scan`. Never fails. A saved
// item whose path is not taken by an item of its kind is looked for by identity. Where the saved
// and the found item both have a birth time, those alone say whether it is the saved item (renamed,
// and perhaps edited or refilled since) or a new one that was given its freed identity. Where
// either has none, it is found only while it still looks like what was saved: a file with its
// saved size and modification time, a folder holding at least one of its saved children (by
// identity, and in turn the saved child by the same rule), or empty when it was saved empty.
PathIndex build_path_index(const SyncState& state, const LocalScan& scan);

// Gives each saved item of `state` that `index` found in `scan` with the very identity its record
// has, but no birth time there (a state file written by a program of before birth times leaves
// them out), the birth time the scan read, so that its later renames are told by it. True when a
// record changed.
bool adopt_birth_times(SyncState& state, const LocalScan& scan, const PathIndex& index);

// "Inode { device_id: D, inode_number: N }".
std::string identity_text(std::uint64_t device, std::uint64_t inode);
inline std::string entry_identity(const LocalEntry& entry) { return identity_text(entry.device, entry.inode); }

// Whether the item of `entry` is another than the one a saved record with identity `fid` and
// `birth_ns` was: another device and inode, or another birth time where both are known. A record
// without an identity tells nothing. Cheap enough for every file of a run: it makes no string.
bool identity_changed(const LocalEntry& entry, const std::optional<std::string>& fid,
                      const std::optional<std::int64_t>& birth_ns);

// The identity of the item at `path` itself (a link is not followed); none when its status cannot
// be read.
std::optional<std::string> file_identity(const std::filesystem::path& path);

// What a saved item keeps to be found again after a rename: its identity text and its birth time.
struct ItemIdentity {
  std::optional<std::string> fid;
  std::optional<std::int64_t> birth_ns;
};
// Both of the item at `path` itself (a link is not followed), read in one status; both none when it
// cannot be read.
ItemIdentity item_identity(const std::filesystem::path& path);
inline ItemIdentity item_identity(const LocalEntry& entry) { return {entry_identity(entry), entry.birth_ns}; }

// Milliseconds since 1970 of a file time, sub-millisecond part cut off; 0 before 1970 or when the
// nanoseconds are out of range.
std::int64_t time_ms(std::int64_t seconds, std::int64_t nanoseconds);

// Lower-case hex SHA-256 of a regular file's bytes, read in pieces of 64 KiB. A link as the last
// name, a FIFO, a device or a folder is an error, and opening never blocks.
std::expected<std::string, platform::Error> sha256_file(const std::filesystem::path& path);

// Whether the local file of `entry` differs from its saved `file`. Same size and time and the same
// item (identity_changed): no, without reading it; the same, too, for its inode under another
// device number and no other birth time (its file system mounted again), whose new identity and
// birth time files[file_id] takes. Same size, and another time or another item
// with the same bytes: only touched, or saved anew, moved or swapped here with the same bytes, so
// files[file_id] takes the entry's time, identity and birth time, and the answer is no. Without a
// saved digest such a file counts as changed.
bool local_changed(const std::filesystem::path& root, SyncState& state, const LocalEntry& entry,
                   std::int64_t file_id, const FileState& file);

// Whether every byte of `text` is ASCII: such a name is valid UTF-8 and its own NFC form, and its
// key is its ASCII lower case, so the hot paths of a scan and a run skip normalizing it.
bool is_plain_ascii(std::string_view text);

// Whether entry a has fewer path components than entry b (parents sort before their children).
bool depth_less(const LocalScan& scan, std::size_t a, std::size_t b);

}  // namespace file_sync

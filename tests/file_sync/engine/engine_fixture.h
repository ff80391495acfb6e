// One builder for engine tests: "saved state + service tree + disk". Each item is declared once,
// with the sides it is on (saved state, the scripted service, the disk); a saved item on disk gets
// the size, time, identity and birth time of what was written, so it reads as unchanged.
// context() hands out a fresh RunContext over the world's state, memory, settings, scripted
// service, fake clock and recording Trash, with the remote maps copied from the service as the
// worker would; its save_state writes a stand-in state file, from which restart() starts again as after a kill.
//
// Single-threaded test use; the world must outlive the contexts it hands out.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "file_sync/engine/deletions.h"
#include "file_sync/engine/folders.h"
#include "file_sync/engine/moves.h"
#include "file_sync/engine/run_context.h"
#include "file_sync/engine/scan_step.h"
#include "file_sync/names/names.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/trash.h"
#include "scripted_sync_api.h"

namespace file_sync::testing {

namespace fs = std::filesystem;

// Where an item of the world is.
enum Sides : unsigned {
  kSaved = 1,    // in the saved SyncState
  kService = 2,  // in the scripted service's workspace
  kDisk = 4,     // in the sync folder
  kAll = kSaved | kService | kDisk,
};

class EngineWorld {
  // First, so that the Trash below can be given its folder.
  fs::path root_ = make_temp("korvi-engine-XXXXXX");
  fs::path bin_ = make_temp("korvi-bin-XXXXXX");

 public:
  EngineWorld() : trash(bin_) {
    settings.clock = &clock;
    settings.trash = [this](const fs::path& p) { return trash.move_to_trash(p); };
    settings.process_id = 4242;
  }
  ~EngineWorld() {
    std::error_code ec;
    for (const fs::path& p : {root_, bin_}) {
      restore_permissions(p);
      fs::remove_all(p, ec);
    }
  }
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;

  // A folder `id` in `parent` (none: the top) called `name` (the service's name; on disk its local
  // form) on `sides`.
  EngineWorld& folder(std::int64_t id, Position parent, const std::string& name, unsigned sides = kAll) {
    const std::string path = child_path(parent, local_name_for(name));
    paths_[id] = path;
    if (sides & kDisk) fs::create_directories(at(path));
    if (sides & kService) api.add_folder(id, parent, name);
    if (sides & kSaved) {
      const ItemIdentity identity = (sides & kDisk) ? item_identity(at(path)) : ItemIdentity{};
      state.folders[id] = FolderState{parent, name, local_name_for(name), identity.fid, identity.birth_ns};
    }
    return *this;
  }

  // A file `id` in folder `parent` called `name` holding `content` at `version`, on `sides`.
  EngineWorld& file(std::int64_t id, Position parent, const std::string& name, const std::string& content = "content",
                    unsigned sides = kAll, std::int64_t version = 1) {
    const std::string path = child_path(parent, local_name_for(name));
    if (sides & kDisk) write(path, content);
    if (sides & kService) api.add_file(id, parent, name, content, version);
    if (sides & kSaved) {
      FileState saved{parent, name, local_name_for(name), version, content.size(), 0,
                      platform::sha256_hex(content), std::nullopt};
      if (sides & kDisk) {
        struct stat st {};
        ::lstat(at(path).c_str(), &st);
        saved.mtime_ms = time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        const ItemIdentity identity = item_identity(at(path));
        saved.fid = identity.fid;
        saved.birth_ns = identity.birth_ns;
      }
      state.files[id] = saved;
    }
    return *this;
  }

  // Items on disk only, by relative path.
  EngineWorld& disk_file(const std::string& path, const std::string& content = "x") {
    write(path, content);
    return *this;
  }
  EngineWorld& disk_folder(const std::string& path) {
    fs::create_directories(at(path));
    return *this;
  }

  // A fresh context for one run (or one phase) over this world.
  RunContext context() {
    RunContext ctx;
    ctx.root = root_;
    ctx.api = &api;
    ctx.state = &state;
    ctx.settings = &settings;
    ctx.memory = &memory;
    ctx.remote_folders = api.folder_map();
    ctx.remote_files = api.file_map();
    ctx.save_state = [this] { save(); };
    return ctx;
  }

  // The state file: what the worker wrote last, through a context's save_state or after a run.
  void save() { on_disk = state; }
  // A new process after a kill: the state as the state file has it, and no memory of earlier runs.
  void restart() {
    state = on_disk;
    memory = {};
  }

  // Phases 2 to 8 of a run, and the memory pruning of a run that ends well: what the deletion and
  // move phases do together, without transfers.
  std::expected<void, SyncError> run_deletions_and_moves(RunContext& ctx) {
    auto scan = scan_local(ctx);
    if (!scan) return std::unexpected(scan.error());
    detect_deletions(ctx, *scan, build_path_index(ctx, *scan), state.files.size());
    if (auto moved = apply_moves(ctx); !moved) return moved;
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    auto again = scan_local(ctx);
    if (!again) return std::unexpected(again.error());
    if (auto deleted = apply_deletions(ctx, *again, build_path_index(ctx, *again)); !deleted) return deleted;
    if (auto moved = apply_moves(ctx); !moved) return moved;
    prune_engine_memory(ctx);
    return {};
  }

  // Writes a whole file, making its folders.
  static void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  const fs::path& root() const { return root_; }
  fs::path at(const std::string& relative) const { return relative.empty() ? root_ : root_ / relative; }
  bool exists(const std::string& relative) const {
    struct stat st {};
    return ::lstat(at(relative).c_str(), &st) == 0;
  }
  // The relative path a declared folder was given on disk.
  const std::string& path_of(std::int64_t folder_id) const { return paths_.at(folder_id); }
  // Relative paths (from the sync folder) of what the Trash took.
  std::vector<std::string> trashed() const {
    std::vector<std::string> out;
    for (const fs::path& p : trash.moved()) out.push_back(fs::relative(p, fs::canonical(root_)).generic_string());
    return out;
  }

  SyncState state;
  SyncState on_disk;  // see save()
  EngineMemory memory;
  EngineSettings settings;
  ScriptedSyncApi api;
  platform::FakeClock clock;
  platform::FakeTrash trash;

 private:
  static fs::path make_temp(const char* pattern) {
    std::string p = (fs::temp_directory_path() / pattern).string();
    const char* made = ::mkdtemp(p.data());
    ::chmod(made, 0755);
    return fs::canonical(made);
  }
  static void restore_permissions(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  std::string child_path(Position parent, const std::string& local_name) const {
    if (!parent) return local_name;
    const auto it = paths_.find(*parent);
    return it == paths_.end() ? local_name : it->second + "/" + local_name;
  }
  void write(const std::string& path, const std::string& content) const { write_text(at(path), content); }

  std::map<std::int64_t, std::string> paths_;
};

}  // namespace file_sync::testing

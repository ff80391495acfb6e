// A scriptable, recording SyncApi for engine tests: an in-memory workspace (folders, files and
// their contents) that answers every operation the way the documents-sync service does, records
// each call, and can be told to answer a call with an error or with a record of its own.
//
// Default answers: patch/delete of an unknown id is Api 404 "not_found"; delete_file or
// new_version with a version other than the current one is Api 409 "changed" whose body carries the
// current record as "file"; delete_folder removes the folder with everything below it; created
// items get ids from `next_id` on; restore brings back what delete_file/delete_folder removed and
// reports the rest missing. Scripted answers (answer_next, answer_always) take precedence, first
// the ones for the exact id, then those for any id.
//
// Thread-safe: upload threads may call it concurrently. Tests read `folders`/`files` through the
// accessors, or directly when no run is active.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_api.h"
#include "file_sync/api/sync_error.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace file_sync::testing {

class ScriptedSyncApi final : public SyncApi {
 public:
  enum class Op { kDownload, kCreateFile, kNewVersion, kPatchFile, kDeleteFile, kCreateFolder, kPatchFolder,
                  kDeleteFolder, kRestore };

  // One call as the engine made it. Fields not used by the operation stay empty.
  struct Call {
    Op op = Op::kDownload;
    std::int64_t id = 0;                    // file or folder id (none for the create calls)
    std::string name;                       // name sent
    std::optional<std::int64_t> parent;     // folder or parent sent
    std::int64_t version = 0;               // delete_file's version, new_version's base version
    std::vector<std::int64_t> file_ids;     // restore
    std::vector<std::int64_t> folder_ids;   // restore

    // The calls as tests expect them.
    static Call patch_file(std::int64_t id, std::string name, std::optional<std::int64_t> folder) {
      return Call{Op::kPatchFile, id, std::move(name), folder, 0, {}, {}};
    }
    static Call create_folder(std::string name, std::optional<std::int64_t> parent) {
      return Call{Op::kCreateFolder, 0, std::move(name), parent, 0, {}, {}};
    }
    static Call patch_folder(std::int64_t id, std::string name, std::optional<std::int64_t> parent) {
      return Call{Op::kPatchFolder, id, std::move(name), parent, 0, {}, {}};
    }
    static Call delete_folder(std::int64_t id) { return Call{Op::kDeleteFolder, id, {}, std::nullopt, 0, {}, {}}; }

    friend bool operator==(const Call&, const Call&) = default;
  };

  // A scripted answer: an error, or (for the record-returning operations) a record to answer with
  // instead of the default. A record answer still changes the workspace as the default would, then
  // the record is stored as the item's new state.
  using Answer = std::variant<SyncError, RemoteFile, RemoteFolder>;

  // Content and records of the workspace.
  std::map<std::int64_t, RemoteFolder> folders;
  std::map<std::int64_t, RemoteFile> files;
  std::map<std::int64_t, std::string> contents;  // file id -> bytes of its current version
  std::int64_t next_id = 1000;

  // Called, outside the lock, once the service has made an item for create_file or create_folder
  // and before the answer reaches the engine (the call with the new item's id): what a user does
  // while the answer is on its way. Set before a run; may be called on an upload thread.
  std::function<void(const Call&)> while_answering;

  // Adds a folder / a file (version 1 unless given, digest of `content`).
  void add_folder(std::int64_t id, std::optional<std::int64_t> parent, std::string name) {
    std::lock_guard lock(mu_);
    folders[id] = RemoteFolder{id, parent, std::move(name)};
  }
  void add_file(std::int64_t id, std::optional<std::int64_t> folder, std::string name, std::string content,
                std::int64_t version = 1) {
    std::lock_guard lock(mu_);
    files[id] = RemoteFile{id, folder, std::move(name), content.size(), version, platform::sha256_hex(content), {}};
    contents[id] = std::move(content);
  }

  // Answers the next call of `op` (on `id` when given) with `answer`, once.
  void answer_next(Op op, Answer answer, std::optional<std::int64_t> id = std::nullopt) {
    std::lock_guard lock(mu_);
    scripted_[{op, id}].push_back(std::move(answer));
  }
  // Answers every call of `op` (on `id` when given) with `answer`.
  void answer_always(Op op, Answer answer, std::optional<std::int64_t> id = std::nullopt) {
    std::lock_guard lock(mu_);
    always_[{op, id}] = std::move(answer);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(Op op) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [&](const Call& c) { return c.op == op; });
    return out;
  }
  // The calls that change names or content, or create or delete items, as short texts:
  // "create file a.txt in top", "patch folder 7 B in 5", "new version of file 2", "delete folder 7".
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) {
      const std::string id = std::to_string(c.id);
      const std::string where = " in " + (c.parent ? std::to_string(*c.parent) : std::string("top"));
      switch (c.op) {
        case Op::kCreateFile: out.push_back("create file " + c.name + where); break;
        case Op::kCreateFolder: out.push_back("create folder " + c.name + where); break;
        case Op::kPatchFile: out.push_back("patch file " + id + " " + c.name + where); break;
        case Op::kPatchFolder: out.push_back("patch folder " + id + " " + c.name + where); break;
        case Op::kNewVersion: out.push_back("new version of file " + id); break;
        case Op::kDeleteFile: out.push_back("delete file " + id); break;
        case Op::kDeleteFolder: out.push_back("delete folder " + id); break;
        case Op::kDownload:
        case Op::kRestore: break;
      }
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // The workspace as the engine gets it before a run.
  std::map<std::int64_t, RemoteFolder> folder_map() const {
    std::lock_guard lock(mu_);
    return folders;
  }
  std::map<std::int64_t, RemoteFile> file_map() const {
    std::lock_guard lock(mu_);
    return files;
  }

  // Errors as the service client makes them.
  static SyncError api_error(std::uint16_t status, platform::json::Value body = nullptr) {
    return Api{default_api_code(status), "Korvi answered " + std::to_string(status), std::move(body), status};
  }
  static platform::json::Value file_value(const RemoteFile& f) {
    using platform::json::Member;
    using platform::json::Object;
    using platform::json::Value;
    Object o{{"id", Value(f.id)},
             {"folder_id", f.folder_id ? Value(*f.folder_id) : Value(nullptr)},
             {"name", Value(f.name)},
             {"size", Value(f.size)},
             {"version", Value(f.version)}};
    if (f.sha256) o.push_back({"sha256", Value(*f.sha256)});
    if (f.modified_at) o.push_back({"modified_at", Value(*f.modified_at)});
    return Value(std::move(o));
  }
  // 409 with the file's current record, as the service answers a stale version.
  static SyncError changed_error(const RemoteFile& current) {
    using platform::json::Object;
    using platform::json::Value;
    return api_error(409, Value(Object{{"error", Value("changed")}, {"file", file_value(current)}}));
  }

  // SyncApi.
  std::expected<std::string, SyncError> download(const RemoteFile& file, ByteSink& out) override {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({Op::kDownload, file.id, file.name, file.folder_id, file.version, {}, {}});
      if (auto a = scripted(Op::kDownload, file.id)) {
        if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
      }
      auto it = contents.find(file.id);
      if (it == contents.end()) return std::unexpected(api_error(404));
      bytes = it->second;
    }
    if (auto w = out.write(bytes); !w) return std::unexpected(SyncError{Offline{w.error().to_string()}});
    return platform::sha256_hex(bytes);
  }

  std::expected<FileAndDigest, SyncError> create_file(const std::filesystem::path& path, const std::string& name,
                                                      std::uint64_t size,
                                                      std::optional<std::int64_t> folder_id,
                                                      const LocalFileIdentity& expected) override {
    auto made = [&]() -> std::expected<FileAndDigest, SyncError> {
      auto bytes = read_expected(path, size, expected);
      std::lock_guard lock(mu_);
      calls_.push_back({Op::kCreateFile, 0, name, folder_id, 0, {}, {}});
      std::optional<RemoteFile> record;
      if (auto a = scripted(Op::kCreateFile, std::nullopt)) {
        if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
        if (auto* f = std::get_if<RemoteFile>(&*a)) record = *f;
      }
      if (!bytes) return std::unexpected(SyncError{Local{bytes.error().to_string()}});
      const std::string digest = platform::sha256_hex(*bytes);
      RemoteFile f = record ? *record : RemoteFile{next_id++, folder_id, name, bytes->size(), 1, digest, {}};
      files[f.id] = f;
      contents[f.id] = *bytes;
      return FileAndDigest{f, digest};
    }();
    if (made && while_answering) while_answering(Call{Op::kCreateFile, made->file.id, name, folder_id, 0, {}, {}});
    return made;
  }


  std::expected<FileAndDigest, SyncError> new_version(const std::filesystem::path& path, const std::string& name,
                                                      std::uint64_t size, std::int64_t id, std::int64_t base_version,
                                                      const LocalFileIdentity& expected) override {
    auto bytes = read_expected(path, size, expected);
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kNewVersion, id, name, std::nullopt, base_version, {}, {}});
    std::optional<RemoteFile> record;
    if (auto a = scripted(Op::kNewVersion, id)) {
      if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
      if (auto* f = std::get_if<RemoteFile>(&*a)) record = *f;
    }
    auto it = files.find(id);
    if (it == files.end()) return std::unexpected(api_error(404));
    if (it->second.version != base_version) return std::unexpected(changed_error(it->second));
    if (!bytes) return std::unexpected(SyncError{Local{bytes.error().to_string()}});
    const std::string digest = platform::sha256_hex(*bytes);
    RemoteFile& f = it->second;
    f.version += 1;
    f.size = bytes->size();
    f.sha256 = digest;
    if (record) f = *record;
    contents[id] = *bytes;
    return FileAndDigest{f, digest};
  }

  std::expected<RemoteFile, SyncError> patch_file(std::int64_t id, const std::string& name,
                                                  std::optional<std::int64_t> folder_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kPatchFile, id, name, folder_id, 0, {}, {}});
    std::optional<RemoteFile> record;
    if (auto a = scripted(Op::kPatchFile, id)) {
      if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
      if (auto* f = std::get_if<RemoteFile>(&*a)) record = *f;
    }
    auto it = files.find(id);
    if (it == files.end()) return std::unexpected(api_error(404));
    it->second.name = name;
    it->second.folder_id = folder_id;
    if (record) it->second = *record;
    return it->second;
  }

  std::expected<void, SyncError> delete_file(std::int64_t id, std::int64_t version) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kDeleteFile, id, {}, std::nullopt, version, {}, {}});
    if (auto a = scripted(Op::kDeleteFile, id)) {
      if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
    }
    auto it = files.find(id);
    if (it == files.end()) return std::unexpected(api_error(404));
    if (it->second.version != version) return std::unexpected(changed_error(it->second));
    deleted_files_[id] = it->second;
    files.erase(it);
    return {};
  }

  std::expected<RemoteFolder, SyncError> create_folder(const std::string& name,
                                                       std::optional<std::int64_t> parent_id) override {
    auto made = [&]() -> std::expected<RemoteFolder, SyncError> {
      std::lock_guard lock(mu_);
      calls_.push_back({Op::kCreateFolder, 0, name, parent_id, 0, {}, {}});
      std::optional<RemoteFolder> record;
      if (auto a = scripted(Op::kCreateFolder, std::nullopt)) {
        if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
        if (auto* f = std::get_if<RemoteFolder>(&*a)) record = *f;
      }
      RemoteFolder f = record ? *record : RemoteFolder{next_id++, parent_id, name};
      folders[f.id] = f;
      return f;
    }();
    if (made && while_answering) while_answering(Call{Op::kCreateFolder, made->id, name, parent_id, 0, {}, {}});
    return made;
  }


  std::expected<RemoteFolder, SyncError> patch_folder(std::int64_t id, const std::string& name,
                                                      std::optional<std::int64_t> parent_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kPatchFolder, id, name, parent_id, 0, {}, {}});
    std::optional<RemoteFolder> record;
    if (auto a = scripted(Op::kPatchFolder, id)) {
      if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
      if (auto* f = std::get_if<RemoteFolder>(&*a)) record = *f;
    }
    auto it = folders.find(id);
    if (it == folders.end()) return std::unexpected(api_error(404));
    it->second.name = name;
    it->second.parent_id = parent_id;
    if (record) it->second = *record;
    return it->second;
  }

  std::expected<void, SyncError> delete_folder(std::int64_t id) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kDeleteFolder, id, {}, std::nullopt, 0, {}, {}});
    if (auto a = scripted(Op::kDeleteFolder, id)) {
      if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
    }
    if (!folders.contains(id)) return std::unexpected(api_error(404));
    std::set<std::int64_t> doomed{id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [fid, f] : folders) {
        if (f.parent_id && doomed.contains(*f.parent_id) && doomed.insert(fid).second) grew = true;
      }
    }
    for (auto it = files.begin(); it != files.end();) {
      if (it->second.folder_id && doomed.contains(*it->second.folder_id)) {
        deleted_files_[it->first] = it->second;
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::int64_t d : doomed) {
      deleted_folders_[d] = folders[d];
      folders.erase(d);
    }
    return {};
  }

  std::expected<RestoreBody, SyncError> restore(const std::vector<std::int64_t>& file_ids,
                                                const std::vector<std::int64_t>& folder_ids) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kRestore, 0, {}, std::nullopt, 0, file_ids, folder_ids});
    if (auto a = scripted(Op::kRestore, std::nullopt)) {
      if (auto* e = std::get_if<SyncError>(&*a)) return std::unexpected(*e);
    }
    RestoreBody missing;
    for (const std::int64_t id : folder_ids) {
      auto it = deleted_folders_.find(id);
      if (it == deleted_folders_.end()) {
        missing.folders.push_back(id);
        continue;
      }
      folders[id] = it->second;
      deleted_folders_.erase(it);
    }
    for (const std::int64_t id : file_ids) {
      auto it = deleted_files_.find(id);
      if (it == deleted_files_.end()) {
        missing.files.push_back(id);
        continue;
      }
      files[id] = it->second;
      deleted_files_.erase(it);
    }
    return missing;
  }

 private:
  // The bytes of the file at `path` as the real client reads them: opened without following a link
  // or waiting on a FIFO, and only when it is the regular file `expected`.
  static std::expected<std::string, platform::Error> read_expected(const std::filesystem::path& path,
                                                                   std::uint64_t size,
                                                                   const LocalFileIdentity& expected) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(platform::error_from_errno(errno, "open " + path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(platform::error_from_errno(errno, "stat " + path.string()));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != expected.device ||
        static_cast<std::uint64_t>(st.st_ino) != expected.inode) {
      return std::unexpected(platform::make_error(platform::ErrorKind::kInvalidInput, "not the expected file",
                                                  "open " + path.string()));
    }
    return platform::read_all(fd.get(), size, "read " + path.string());
  }

  using Slot = std::pair<Op, std::optional<std::int64_t>>;

  // The scripted answer for this call, if any. Caller holds mu_.
  std::optional<Answer> scripted(Op op, std::optional<std::int64_t> id) {
    for (const Slot& slot : {Slot{op, id}, Slot{op, std::nullopt}}) {
      auto q = scripted_.find(slot);
      if (q != scripted_.end() && !q->second.empty()) {
        Answer a = std::move(q->second.front());
        q->second.pop_front();
        return a;
      }
      auto al = always_.find(slot);
      if (al != always_.end()) return al->second;
      if (!id) break;
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;                               // Guarded by mu_.
  std::map<Slot, std::deque<Answer>> scripted_;           // Guarded by mu_.
  std::map<Slot, Answer> always_;                         // Guarded by mu_.
  std::map<std::int64_t, RemoteFile> deleted_files_;      // Guarded by mu_.
  std::map<std::int64_t, RemoteFolder> deleted_folders_;  // Guarded by mu_.
};

}  // namespace file_sync::testing

// The records the documents-sync API sends and receives, as plain values. The service's answers are
// read with the project's record reader (records_json.h); what a sync run takes as the remote truth
// is the last Tree, kept as it was read. Plain values: copy them freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace file_sync {

// The workspace or the user a tree belongs to.
struct Named {
  std::optional<std::int64_t> id;
  std::string name;

  friend bool operator==(const Named&, const Named&) = default;
};

// A folder of the workspace.
struct RemoteFolder {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;  // none: at the top of the workspace
  std::string name;

  friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

// A file of the workspace, at one version.
struct RemoteFile {
  std::int64_t id = 0;
  std::optional<std::int64_t> folder_id;  // none: at the top of the workspace
  std::string name;
  std::uint64_t size = 0;  // bytes
  std::int64_t version = 0;
  std::optional<std::string> sha256;       // hex, as the service sent it; none: not checked
  std::optional<std::string> modified_at;  // RFC 3339 text, as the service sent it

  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

// The answer of the tree fetch: one state of the workspace.
struct Tree {
  std::string stamp;       // sent back with the next fetch
  bool unchanged = false;  // nothing changed since the stamp that was sent
  std::optional<Named> workspace;
  std::optional<Named> user;
  std::optional<std::int64_t> as_of;  // the service's moment of this tree
  std::vector<RemoteFolder> folders;  // in the order the service sent them
  std::vector<RemoteFile> files;

  friend bool operator==(const Tree&, const Tree&) = default;
};

// The answer of the file operations.
struct FileBody {
  RemoteFile file;
};

// The answer of the folder operations.
struct FolderBody {
  RemoteFolder folder;
};

// The answer of the first upload step: where to send the content and what to send with it.
struct UploadTarget {
  std::string token;  // sent back as upload_token
  std::string url;    // absolute URL of the content PUT
  std::map<std::string, std::string> headers;
};

// File and folder ids: the body of a restore request, and the ids its answer reports missing.
struct RestoreBody {
  std::vector<std::int64_t> files;
  std::vector<std::int64_t> folders;

  friend bool operator==(const RestoreBody&, const RestoreBody&) = default;
};

// The answer of a restore request.
struct Gone {
  RestoreBody missing;
};

// The result of the upload of a file's content.
struct Uploaded {
  std::string token;   // the target's upload token
  std::string sha256;  // of the bytes sent, 64 lower-case hex digits
};

// A file the service created or updated from uploaded content, with the digest of what was sent.
struct FileAndDigest {
  RemoteFile file;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const FileAndDigest&, const FileAndDigest&) = default;
};

}  // namespace file_sync

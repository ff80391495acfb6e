/*
 * Translates between the JSON text of the documents-sync API and the plain records of records.h.
 * The read functions each name a record type and hand the text to one shared template, which
 * returns the record or the reader's error as text. The request functions each build one body with
 * a writer of their own, so calls share no state.
 */
#include "file_sync/api/records_json.h"

namespace file_sync {
namespace {

namespace json = platform::json;

// T appears only in the return type, so it can't be deduced and callers must name it, as in
// read_as<Tree>(text).
template <class T>
std::expected<T, std::string> read_as(std::string_view text) {
  auto record = json::read_text<T>(text);
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(*record);
}

// Writes only the value, so the key must come first. No id becomes an explicit null: 7 gives
// "folder_id":7, none gives "folder_id":null.
void optional_id(json::Writer& w, std::optional<std::int64_t> id) {
  if (id) {
    w.integer(*id);
  } else {
    w.null();
  }
}

}  // namespace

std::expected<Tree, std::string> read_tree(std::string_view text) { return read_as<Tree>(text); }
std::expected<RemoteFile, std::string> read_remote_file(std::string_view text) { return read_as<RemoteFile>(text); }
std::expected<FileBody, std::string> read_file_body(std::string_view text) { return read_as<FileBody>(text); }
std::expected<FolderBody, std::string> read_folder_body(std::string_view text) { return read_as<FolderBody>(text); }
std::expected<UploadTarget, std::string> read_upload_target(std::string_view text) {
  return read_as<UploadTarget>(text);
}
std::expected<Gone, std::string> read_gone(std::string_view text) { return read_as<Gone>(text); }

// Each writer puts its keys in ascending byte order by hand: the order is part of the wire form.

std::string upload_request_json(const std::string& name, std::uint64_t size) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("size");
  // A std::uint64_t size can exceed the signed 64-bit range, hence the unsigned call.
  w.unsigned_integer(size);
  w.end_object();
  return w.take();
}

std::string create_file_request_json(std::optional<std::int64_t> folder_id, const std::string& upload_token) {
  json::Writer w;
  w.begin_object();
  w.key("folder_id");
  optional_id(w, folder_id);
  w.key("upload_token");
  w.string(upload_token);
  w.end_object();
  return w.take();
}

std::string new_version_request_json(std::int64_t base_version, const std::string& upload_token) {
  json::Writer w;
  w.begin_object();
  w.key("base_version");
  w.integer(base_version);
  w.key("upload_token");
  w.string(upload_token);
  w.end_object();
  return w.take();
}

// Both keys are written on every call, so a plain rename must still pass the current folder; none
// sends null, not "unchanged".
std::string patch_file_request_json(std::optional<std::int64_t> folder_id, const std::string& name) {
  json::Writer w;
  w.begin_object();
  w.key("folder_id");
  optional_id(w, folder_id);
  w.key("name");
  w.string(name);
  w.end_object();
  return w.take();
}

std::string folder_request_json(const std::string& name, std::optional<std::int64_t> parent_id) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("parent_id");
  optional_id(w, parent_id);
  w.end_object();
  return w.take();
}

// Both keys are written even when a list is empty.
std::string restore_request_json(const RestoreBody& body) {
  json::Writer w;
  w.begin_object();
  w.key("files");
  w.write(body.files);
  w.key("folders");
  w.write(body.folders);
  w.end_object();
  return w.take();
}

}  // namespace file_sync

// The wire records as JSON: answers read with the project's record reader (an object by keys, or an
// array of the values in field order; unknown keys skipped; a repeated or missing required key an
// error), and request bodies written compact with their keys in ascending byte order.
//
// The json_record declarations below let platform::json::read and platform::json::to_text work on
// the records directly (the fake documents-sync service writes its answers with them; note that
// to_text writes fields in record order, not in byte order: request bodies have writers of their
// own below). Readers return the reader's description of the first failure, with its line and
// column; HttpSyncApi turns it into the Api error "Unexpected answer from Korvi: {}". Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "file_sync/api/records.h"
#include "platform/json.h"

namespace file_sync {

constexpr auto json_record(platform::json::Tag<Named>) {
  namespace json = platform::json;
  return json::record<Named>("Named", json::defaulted("id", &Named::id), json::required("name", &Named::name));
}

constexpr auto json_record(platform::json::Tag<RemoteFolder>) {
  namespace json = platform::json;
  return json::record<RemoteFolder>("RemoteFolder", json::required("id", &RemoteFolder::id),
                                    json::object_only("parent_id", &RemoteFolder::parent_id),
                                    json::required("name", &RemoteFolder::name));
}

constexpr auto json_record(platform::json::Tag<RemoteFile>) {
  namespace json = platform::json;
  return json::record<RemoteFile>(
      "RemoteFile", json::required("id", &RemoteFile::id), json::object_only("folder_id", &RemoteFile::folder_id),
      json::required("name", &RemoteFile::name), json::required("size", &RemoteFile::size),
      json::required("version", &RemoteFile::version), json::defaulted("sha256", &RemoteFile::sha256),
      json::defaulted("modified_at", &RemoteFile::modified_at));
}

constexpr auto json_record(platform::json::Tag<Tree>) {
  namespace json = platform::json;
  return json::record<Tree>("Tree", json::required("stamp", &Tree::stamp),
                            json::defaulted("unchanged", &Tree::unchanged),
                            json::defaulted("workspace", &Tree::workspace), json::defaulted("user", &Tree::user),
                            json::defaulted("as_of", &Tree::as_of), json::defaulted("folders", &Tree::folders),
                            json::defaulted("files", &Tree::files));
}

constexpr auto json_record(platform::json::Tag<FileBody>) {
  namespace json = platform::json;
  return json::record<FileBody>("FileBody", json::required("file", &FileBody::file));
}

constexpr auto json_record(platform::json::Tag<FolderBody>) {
  namespace json = platform::json;
  return json::record<FolderBody>("FolderBody", json::required("folder", &FolderBody::folder));
}

constexpr auto json_record(platform::json::Tag<UploadTarget>) {
  namespace json = platform::json;
  return json::record<UploadTarget>("UploadTarget", json::required("token", &UploadTarget::token),
                                    json::required("url", &UploadTarget::url),
                                    json::defaulted("headers", &UploadTarget::headers));
}

constexpr auto json_record(platform::json::Tag<RestoreBody>) {
  namespace json = platform::json;
  return json::record<RestoreBody>("RestoreBody", json::defaulted("files", &RestoreBody::files),
                                   json::defaulted("folders", &RestoreBody::folders));
}

constexpr auto json_record(platform::json::Tag<Gone>) {
  namespace json = platform::json;
  return json::record<Gone>("Gone", json::defaulted("missing", &Gone::missing));
}

std::expected<Tree, std::string> read_tree(std::string_view text);
std::expected<RemoteFile, std::string> read_remote_file(std::string_view text);
std::expected<FileBody, std::string> read_file_body(std::string_view text);
std::expected<FolderBody, std::string> read_folder_body(std::string_view text);
std::expected<UploadTarget, std::string> read_upload_target(std::string_view text);
std::expected<Gone, std::string> read_gone(std::string_view text);

// Request bodies.
std::string upload_request_json(const std::string& name, std::uint64_t size);
std::string create_file_request_json(std::optional<std::int64_t> folder_id, const std::string& upload_token);
std::string new_version_request_json(std::int64_t base_version, const std::string& upload_token);
std::string patch_file_request_json(std::optional<std::int64_t> folder_id, const std::string& name);
std::string folder_request_json(const std::string& name, std::optional<std::int64_t> parent_id);
std::string restore_request_json(const RestoreBody& body);

}  // namespace file_sync

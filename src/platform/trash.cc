/*
 * Brings an item's path into the form a trash move acts on, builds the error texts that Trash
 * implementations share, and implements the recording Trash for tests. A move resolves its path
 * first and returns at once if that fails; a refusal is wrapped as a record and then as an error.
 * The fake holds its mutex for the whole move, so the number in a bin name stays in step with the
 * list of moved paths.
 */
#include "platform/trash.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/trash_path.h"

namespace platform {

namespace {

// A debug rendering of a text: in quotation marks, with quotation marks and backslashes escaped and
// control characters written as escapes, so the record cannot be mistaken for something else.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would count as
    // below 0x20; unsigned, they are copied as they are.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Error trash_error(std::string record) {
  return make_error(ErrorKind::kIo, fmt::format("Error during a `trash` operation: {}", record));
}

std::string trash_refusal_record(std::string_view description) {
  return fmt::format("Unknown {{ description: {} }}", debug_quoted(description));
}

std::expected<std::filesystem::path, Error> resolve_trash_path(const std::filesystem::path& item) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(item, ec);
  if (ec) {
    return std::unexpected(trash_error(fmt::format("CanonicalizeFailed {{ path: {}, error: {} }}",
                                                   debug_quoted(item.string()), debug_quoted(ec.message()))));
  }
  // "a/b/" names b; "." and ".." as the last name name the folder they resolve to.
  while (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  // canonical follows links, so the whole path goes through it only when the last name is a dot
  // name, which is no name to keep. If docs is a plain folder, /home/docs/.. becomes /home.
  if (absolute.filename() == "." || absolute.filename() == "..") {
    absolute = std::filesystem::canonical(absolute, ec);
    if (ec) {
      return std::unexpected(trash_error(fmt::format("CanonicalizeFailed {{ path: {}, error: {} }}",
                                                     debug_quoted(item.string()), debug_quoted(ec.message()))));
    }
  }
  // The root has no last name to join to a parent again.
  if (!absolute.has_relative_path()) {
    return std::unexpected(trash_error(fmt::format("FileSystemRoot {{ path: {} }}", debug_quoted(absolute.string()))));
  }
  // For an ordinary last name only the parent must exist; a missing item is left for the move
  // itself to report.
  const std::filesystem::path parent = std::filesystem::canonical(absolute.parent_path(), ec);
  if (ec) {
    return std::unexpected(trash_error(fmt::format("CanonicalizeFailed {{ path: {}, error: {} }}",
                                                   debug_quoted(absolute.parent_path().string()), debug_quoted(ec.message()))));
  }
  return parent / absolute.filename();
}

std::expected<void, Error> FakeTrash::move_to_trash(const std::filesystem::path& item) {
  std::lock_guard lock(mu_);
  // Recorded before anything can fail, and in the caller's spelling, while moved_ holds resolved
  // paths.
  requests_.push_back(item);
  auto resolved = resolve_trash_path(item);
  if (!resolved) return std::unexpected(resolved.error());
  // A listed path takes precedence over the general refusal text. The lookup uses the resolved
  // path, so an entry spelled through a linked folder does not match.
  const std::string refusal = refused_.contains(*resolved) ? std::string("Operation not permitted") : refusal_;
  if (!refusal.empty()) {
    return std::unexpected(trash_error(trash_refusal_record(
        fmt::format("While deleting '{}', `g_file_trash` failed: {}", resolved->string(), refusal))));
  }
  if (!bin_.empty()) {
    // The count of earlier moves keeps equal names apart: two items called a.txt become 0-a.txt
    // and 1-a.txt.
    const std::filesystem::path target = bin_ / fmt::format("{}-{}", moved_.size(), resolved->filename().string());
    // rename works only within one file system, so the bin must be on the same one as the items.
    if (std::rename(resolved->c_str(), target.c_str()) != 0) {
      const Error system = error_from_errno(errno);
      return std::unexpected(trash_error(trash_refusal_record(
          fmt::format("While deleting '{}', `g_file_trash` failed: {}", resolved->string(), system.message))));
    }
  }
  moved_.push_back(*resolved);
  return {};
}

void FakeTrash::refuse_with(std::string description) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(description);
}

void FakeTrash::refuse_path(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  refused_.insert(std::move(path));
}

std::vector<std::filesystem::path> FakeTrash::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::filesystem::path> FakeTrash::moved() const {
  std::lock_guard lock(mu_);
  return moved_;
}

}  // namespace platform

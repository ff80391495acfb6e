/*
 * Lets the application read local files and write them back without handling their paths. A token
 * stands for a file at first: it can be read, then bound to a file id or dropped from the pending
 * list. Binding records the path under the id, in memory and in the store on disk, and writes then
 * find it by id alone. The maps and the pending list are shared under local.mu, which is held for
 * lookups and updates but not during file reads or writes.
 */
#include "local_files/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "local_files/store.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace local_files {
namespace {

constexpr std::string_view kTooLarge = "The file is larger than 50 MB.";
constexpr std::string_view kNotRegular = "not a regular file";

// The caller must hold local.mu. A token that is not pending changes nothing.
void remove_pending(LocalFiles& local, const std::string& token) {
  std::erase_if(local.pending, [&](const PendingFile& file) { return file.token == token; });
}

}  // namespace

// Takes local.mu itself, so it must not be called with the lock held. The path is returned as a
// copy, usable after unlocking.
std::expected<std::filesystem::path, std::string> path_for_token(LocalFiles& local, const std::string& token) {
  std::lock_guard lock(local.mu);
  auto it = local.token_paths.find(token);
  if (it == local.token_paths.end()) return std::unexpected("unknown file");
  return it->second;
}

bool is_drive_shortcut(const std::filesystem::path& path) {
  auto extension = document_extension(path);
  return extension && (*extension == "gdoc" || *extension == "gsheet" || *extension == "gslides");
}

std::expected<void, std::string> write_back_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) {
  // A bare root such as "/" has no relative part, hence no file name to replace.
  if (path.empty() || !path.has_relative_path()) return std::unexpected("no folder");
  // Only the temporary name goes through the lossy conversion; the target keeps its exact bytes.
  // The new token gives each write its own temporary name.
  const std::string temp_name = write_back_temp_name(platform::lossy_utf8(path.filename().native()), make_token());
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = platform::write_file_atomic(path, data, 0666, temp_name, platform::ReplacedMode::kKeep);
      !written) {
    return std::unexpected(written.error().system_text());
  }
  return {};
}

std::string write_back_temp_name(std::string_view file_name, std::string_view token) {
  constexpr std::string_view kMarker = ".korvi-";
  // The dot, marker and token are reserved before the file name is fitted: with an 8-character
  // token that is 1 + 7 + 8 = 16 bytes. A long name is thus what gets shortened, not the token.
  return fmt::format(".{}{}{}", platform::fit_in_name(file_name, 1 + kMarker.size() + token.size()), kMarker, token);
}

// Accepts decimal digits after at most one plus sign: "+7" and "007" both give 7, while "", "+",
// "++7", "-1" and " 7" give nothing.
std::optional<std::uint64_t> parse_file_id_header(std::string_view value) {
  for (char c : value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would silently wrap to another file's id.
    // With id at 1844674407370955161, a next digit of 5 just reaches the maximum and passes; 6 is
    // refused.
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

std::vector<PendingFile> local_pending(LocalFiles& local) {
  std::lock_guard lock(local.mu);
  return local.pending;
}

std::expected<std::vector<std::uint8_t>, std::string> local_file_read(LocalFiles& local, const std::string& token) {
  auto path = path_for_token(local, token);
  if (!path) return std::unexpected(std::move(path.error()));
  // The size is checked on the descriptor that is read, and the read stops one byte past the
  // limit, so a file that grows or is swapped meanwhile cannot slip past the check.
  // Non-blocking, so a FIFO put in the document's place cannot hold the main thread in open(); only
  // a regular file is read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::error_from_errno(errno).system_text());
  platform::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(platform::error_from_errno(errno).system_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  // A file of exactly kMaxReadBytes is still accepted.
  if (st.st_size > static_cast<off_t>(kMaxReadBytes)) return std::unexpected(std::string(kTooLarge));
  auto bytes = platform::read_all(file.get(), kMaxReadBytes);
  if (!bytes) {
    // Code 0 means no system error lies behind the failure; it is reported as the size limit being
    // passed.
    if (bytes.error().code == 0) return std::unexpected(std::string(kTooLarge));
    return std::unexpected(bytes.error().system_text());
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool local_file_known(LocalFiles& local, std::uint64_t file_id) {
  std::lock_guard lock(local.mu);
  return local.bound_files.contains(file_id);
}

std::expected<void, std::string> local_file_bind(const shell::App& app, LocalFiles& local, const std::string& token,
                                                 std::uint64_t file_id) {
  auto path = path_for_token(local, token);
  if (!path) return std::unexpected(std::move(path.error()));
  {
    std::lock_guard lock(local.mu);
    remove_pending(local, token);
    // A shortcut gets no binding, so local_file_write won't find it by id, yet it is still
    // remembered in the store below. Binding an id again replaces its earlier path.
    if (!is_drive_shortcut(*path)) local.bound_files[file_id] = *path;
  }
  std::vector<Remembered> files = load_local_files_store(app);
  // Entries sharing either the path or the id go, so both stay unique in the store: with a as 1
  // and b as 2, binding a to 2 leaves only a as 2.
  std::erase_if(files, [&](const Remembered& entry) { return same_path(entry.path, *path) || entry.file_id == file_id; });
  files.push_back(Remembered{*path, file_id});
  auto store = local_files_store_path(app);
  // A failure here or in the save is reported, but the binding made above stays in memory.
  if (!store) return std::unexpected("no app data folder");
  return save_local_files_store(*store, files);
}

// Leaves token_paths alone, so the token can still be read or bound afterwards. An unknown token
// is no error.
void local_file_drop(LocalFiles& local, const std::string& token) {
  std::lock_guard lock(local.mu);
  remove_pending(local, token);
}

std::expected<void, std::string> local_file_write(LocalFiles& local, std::optional<std::string_view> file_id_header,
                                                  const shell::InvokeBody& body) {
  std::optional<std::uint64_t> file_id;
  if (file_id_header) file_id = parse_file_id_header(*file_id_header);
  // A missing header and a malformed one end in the same error.
  if (!file_id) return std::unexpected("missing file id");

  // Declared outside the branch because `bytes` only points into it, or into the body, until the
  // write is done.
  std::vector<std::uint8_t> json_bytes;
  std::span<const std::uint8_t> bytes;
  if (body.raw) {
    bytes = body.bytes;
  } else {
    auto list = platform::json::read_text<std::vector<std::uint8_t>>(body.json);
    if (!list) return std::unexpected("expected the file's bytes");
    json_bytes = std::move(*list);
    bytes = json_bytes;
  }

  std::filesystem::path path;
  {
    std::lock_guard lock(local.mu);
    auto it = local.bound_files.find(*file_id);
    if (it == local.bound_files.end()) return std::unexpected("not a file opened from this computer");
    // Copied so that the lock is released before the disk write.
    path = it->second;
  }
  // Checked again at the write itself, so the rule holds however the path came into bound_files.
  if (is_drive_shortcut(path)) return std::unexpected("a Google Drive shortcut is never overwritten");
  return write_back_file(path, bytes);
}

}  // namespace local_files

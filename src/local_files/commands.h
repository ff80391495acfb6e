// The bodies of the six local-file commands and the operations behind them. The page calls them
// through the dispatcher (app/local_file_commands.cc) on the main thread, one at a time, while
// open_local_documents may run on another thread. Each body holds the LocalFiles lock only for its
// lookup or change; file reads and writes run after it is released. Error texts are the page's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_files/local_files.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace local_files {

// The largest file local_file_read hands over: 50 MiB.
inline constexpr std::size_t kMaxReadBytes = 52'428'800;

// The path behind `token`, or "unknown file".
std::expected<std::filesystem::path, std::string> path_for_token(LocalFiles& local, const std::string& token);

// Whether the path's file name has the extension gdoc, gsheet or gslides (any ASCII case): a
// cloud-drive shortcut, which is remembered but never written to.
bool is_drive_shortcut(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: a temporary ".{name}.korvi-{token}" in the same folder,
// written, flushed to disk and renamed over the target. A regular target passes its permission bits
// on to the new file; a link is replaced by a regular file. On failure the temporary is gone and the
// target untouched. Error: "no folder", or the system's text.
std::expected<void, std::string> write_back_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The temporary name write_back_file uses: ".{name}.korvi-{token}", the name cut by whole UTF-8
// characters so that the whole fits the 255 bytes a file name may have. Pure.
std::string write_back_temp_name(std::string_view file_name, std::string_view token);

// The file id of the "x-korvi-file-id" header: visible ASCII, an optional "+", then decimal digits
// that fit 64 bits.
std::optional<std::uint64_t> parse_file_id_header(std::string_view value);

// The command bodies.
std::vector<PendingFile> local_pending(LocalFiles& local);
std::expected<std::vector<std::uint8_t>, std::string> local_file_read(LocalFiles& local, const std::string& token);
bool local_file_known(LocalFiles& local, std::uint64_t file_id);
std::expected<void, std::string> local_file_bind(const shell::App& app, LocalFiles& local, const std::string& token,
                                                 std::uint64_t file_id);
void local_file_drop(LocalFiles& local, const std::string& token);
// `file_id_header` is the header's value when the call carried one.
std::expected<void, std::string> local_file_write(LocalFiles& local, std::optional<std::string_view> file_id_header,
                                                  const shell::InvokeBody& body);

}  // namespace local_files

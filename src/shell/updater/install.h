// Putting a verified package in place of the running executable, and starting it. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace shell::updater {

// The running executable's path (/proc/self/exe; a " (deleted)" that the kernel appends once the
// file was replaced is dropped).
std::expected<std::filesystem::path, std::string> running_executable();

// The target of a /proc/self/exe link as the kernel shows it, without its " (deleted)" mark.
std::filesystem::path without_deleted_mark(std::string_view link_target);

// Replaces `executable` with `package`: written to an exclusive temporary file in the same folder,
// flushed, made 0755 and renamed over it, so the path always holds the old or the new program and a
// running process keeps its mapped image. When the folder cannot be written (an install owned by
// another user) the error says so; on every failure `executable` is untouched and the temporary
// file is gone.
std::expected<void, std::string> install_executable(const std::filesystem::path& executable,
                                                    std::string_view package);

// execv of `executable` with `args` (program path first; empty: just the path). Returns only when
// the exec failed, with the reason.
std::expected<void, std::string> exec_executable(const std::filesystem::path& executable,
                                                 std::span<const std::string> args);

}  // namespace shell::updater

// Folders that only this user may enter: the single-instance lock and socket, the tray's image
// files. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// Makes `folder` (its parent must exist) with mode 0700, or takes the existing one when it is a
// real folder (not a link) of this user, narrowing its mode to 0700. The error says why not.
std::expected<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& folder);

// `name` under $XDG_RUNTIME_DIR when that is set to an absolute path and the folder can be made
// there; otherwise nothing.
std::expected<std::filesystem::path, std::string> private_runtime_folder(std::string_view name);

}  // namespace shell

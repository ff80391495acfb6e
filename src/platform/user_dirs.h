// The folders the desktop names for the user's own kinds of files: its user-dirs settings
// (user-dirs.dirs in the user's configuration folder, often localised: "~/Hämtningar"). Implemented
// over GLib in korvi_platform_linux, which reads the settings once per process. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The folder XDG_DOWNLOAD_DIR names, as the settings give it (it may be missing, or the home folder
// itself, which the settings use to say "none"); nothing when they name none.
std::optional<std::filesystem::path> user_download_dir();

}  // namespace platform

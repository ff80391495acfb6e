// Starting the default application and revealing items, shared by the opener and the open service.
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::gtk {

// Starts the default application for a URL, or for an absolute path (as its file:// URI), and does
// not wait for it. The error is the system's text.
std::expected<void, std::string> launch_default(std::string_view url_or_path);

// Asks the file manager to show `item` selected (org.freedesktop.FileManager1.ShowItems); when
// that fails, opens the item's folder with the default application. The work runs as a task of the
// async run time; only a path that gives no URI fails here.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& item);

}  // namespace shell::gtk

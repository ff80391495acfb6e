// The setup hook and the two small hooks of start-up: setup_app creates window "main" with its page
// scripts and handlers, the shared sync object with its notifier, the thread "file-sync", the tray
// and the update thread, and clears what interrupted writes left (the download folder's on a thread
// of its own); on_close_requested turns closing the window into hiding it; on_run_event takes
// documents opened with the application, brings the window back on a reopen, and at the loop's end
// removes what the office downloads still arriving wrote.
//
// All three run on the main thread: setup_app once, before the first event; the hooks for every
// window event and every run event.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace app {

// The window's settings (visibility aside) and the text every tooltip and title begins with.
inline constexpr std::string_view kProductName = "Korvi";
inline constexpr std::string_view kUserAgent = "KorviChat/1.0 (Desktop)";

// Setup for the built-in home_url (app_origin + "/home").
std::expected<void, std::string> setup_app(shell::App& app);
// Setup for another start page, which must parse as a URL (a loopback stand-in of the service).
std::expected<void, std::string> setup_app(shell::App& app, std::string_view home_url);

void on_close_requested(shell::Window& window, shell::WindowEvent& event);

void on_run_event(shell::App& app, const shell::RunEvent& event);

// Whether an argument after the program path is exactly "--background".
bool starts_in_background(const std::vector<std::string>& args);

// Window "main" as setup makes it: on `home_url`, visible unless started in the background.
shell::WindowOptions main_window_options(shell::App& app, std::string home_url, bool visible);

// The local path of a file URL of an Opened event: no host or the host "localhost", a path that
// begins with "/", its segments percent-decoded byte by byte. The scheme is not looked at.
std::optional<std::filesystem::path> local_path_of_file_url(std::string_view url);

}  // namespace app

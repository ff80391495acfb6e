// Downloads into the user's Downloads folder: the web view's download handler for window "main",
// the choice of a free file name there, and presenting a finished file (opened with its default
// application, or shown in the file manager).
//
// A name chosen for a web-view download stays reserved in the process-wide download map until that
// download finishes, so two downloads of one name in flight never share a path, and the files the
// page saves (download/save.h) avoid reserved names too. The map has its own mutex, taken only for
// a lookup, an insertion or a removal. on_download runs on the main thread; the other functions on
// any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace download {

// The script run in the page after a download that failed or whose file cannot be found; it does
// something only when the web application defines the function.
inline constexpr std::string_view kDownloadFailedHook =
    "if (typeof window.__korviDownloadFailed === 'function') { window.__korviDownloadFailed(); }";

// The download handler of window "main": puts every requested download under a free name in the
// Downloads folder, and presents it once it has finished. Allows every download, unless no free
// name is left: then it is cancelled with one line on standard error.
bool on_download(shell::App& app, shell::Window& window, shell::DownloadEvent& event);

// The name to save a suggested name under: every NUL made "_" first (the system would see the name
// only up to it), then its part after the last "/" or "\", trimmed of white space; "download" when
// that is empty, "." or "..".
std::string download_file_name(std::string_view suggested);

// A path in the user's Downloads folder (App::download_dir) where nothing is (lstat sees nothing, so a dangling link counts as
// taken) and that no download in flight has reserved: the name itself, then "stem (n).ext" for n
// from 1 to 999 (split at the last dot unless it is the first character; the stem shortened by
// whole characters where the numbered name would not fit a file name, the whole name where the
// number and the extension alone would not: "name (n)"), then names with the
// process id and a counter. When all of those are taken too, the error "no free file name". Nothing
// is created or reserved here: savers create the file exclusively and try again when it was taken
// meanwhile.
std::expected<std::filesystem::path, std::string> unique_download_path(shell::App& app, std::string_view name);

// The address as a diagnostic line may show it: without credentials, query and fragment, and a
// data URL as its scheme alone, so no token or file content reaches a log.
std::string loggable_url(std::string_view address);

// Opens a saved file with its default application when its extension is one of the usual document,
// image, sound, video and archive kinds; shows it in the file manager otherwise. Errors are dropped.
void present_download(shell::App& app, const std::filesystem::path& path);

}  // namespace download

/*
 * Turns GLib's download folder setting into an optional path.
 */
#include "platform/user_dirs.h"

#include <glib.h>

namespace platform {

std::optional<std::filesystem::path> user_download_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  // The path copies the text; GLib owns `dir`, so it isn't freed.
  return std::filesystem::path(dir);
}

}  // namespace platform

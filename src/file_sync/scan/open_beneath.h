// Opening a folder of the sync folder so that the result is certain to lie inside it. Any thread.
#pragma once

#include <string_view>

namespace file_sync {

// Opens folder `relative` (components joined with "/", none of them "." or "..") below the open
// sync folder `root_fd` one component at a time with O_DIRECTORY|O_NOFOLLOW, so that a component
// swapped for a symbolic link fails (ELOOP or ENOTDIR) instead of leading elsewhere. An empty path
// gives a new descriptor of the sync folder. Returns the descriptor, or -1 with errno set.
int open_folder_beneath(int root_fd, std::string_view relative);

}  // namespace file_sync

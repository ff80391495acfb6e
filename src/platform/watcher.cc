#include "platform/watcher.h"

#include <algorithm>
#include <array>

namespace platform {

bool watcher_sees_all_changes(std::uint64_t file_system_type) {
  // statfs magic numbers; a few are missing from older kernel headers, so all are spelled here.
  constexpr std::array<std::uint64_t, 7> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x9123683E,  // btrfs
      0x58465342,  // xfs
      0x01021994,  // tmpfs
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
  };
  return std::find(kLocal.begin(), kLocal.end(), file_system_type) != kLocal.end();
}

}  // namespace platform

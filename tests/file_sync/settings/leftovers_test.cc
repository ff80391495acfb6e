#include "file_sync/settings/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_sync/settings/test_files.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (!item.is_directory()) out.push_back(fs::relative(item.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The stores' temporary files left by a process that ended while writing go, also that of the
// state file of an account no longer configured; the stores and files of other names stay.
TEST(StoreLeftovers, InterruptedWritesOfTheStoresAreClearedAway) {
  TempDir data;
  for (const char* name :
       {"file-sync.json", "file-sync.json.tmp", "file-sync-tokens.json.tmp", "file-sync/x-1-2.json",
        "file-sync/x-1-2.json.tmp", "file-sync/gone-3-4.json.tmp", "file-sync/notes.txt.tmp", "other.json.tmp",
        "file-sync/.~korvi-x-1-2.json.7-0-00000000000000ff.tmp"}) {
    write_text(data.path() / name, "x");
  }
  remove_store_leftovers(data.path(), [](std::int64_t) { return false; });
  EXPECT_EQ(files_below(data.path()),
            (std::vector<std::string>{"file-sync.json", "file-sync/notes.txt.tmp", "file-sync/x-1-2.json",
                                      "other.json.tmp"}));
}

}  // namespace
}  // namespace file_sync

/*
 * Follows parent links upward through the saved folders and uses the resulting chains to drop
 * whole subtrees. No child index is kept: subtree removal builds a chain for each saved folder and
 * looks for the given id in it. The code changes the SyncState in memory only, so saving it is
 * left to the caller.
 */
#include "file_sync/settings/sync_state.h"

#include <algorithm>
#include <set>

namespace file_sync {

namespace {
// Deeper than any real folder tree; a longer chain can only come from a damaged file.
constexpr std::size_t kMaxChain = 257;
}  // namespace

std::vector<std::int64_t> folder_chain(const std::map<std::int64_t, FolderState>& folders,
                                       std::int64_t id) {
  std::vector<std::int64_t> chain{id};
  for (;;) {
    auto it = folders.find(chain.back());
    if (it == folders.end() || !it->second.parent_id) break;
    const std::int64_t parent = *it->second.parent_id;
    if (std::find(chain.begin(), chain.end(), parent) != chain.end() || chain.size() >= kMaxChain) {
      return {};
    }
    chain.push_back(parent);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void forget_folder_subtree(SyncState& state, std::int64_t id) {
  // The ids are gathered before anything is erased, because chains need the links intact. With 1 >
  // 2 > 3, erasing 2 early would cut the chain of 3 to [2, 3], and removing 1 would miss it.
  std::set<std::int64_t> doomed;
  for (const auto& [folder_id, folder] : state.folders) {
    const auto chain = folder_chain(state.folders, folder_id);
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) doomed.insert(folder_id);
  }
  std::erase_if(state.files, [&](const auto& entry) {
    return entry.second.folder_id && doomed.contains(*entry.second.folder_id);
  });
  for (std::int64_t folder_id : doomed) state.folders.erase(folder_id);
}

std::optional<FileState> forget_file(SyncState& state, std::int64_t id) {
  auto node = state.files.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace file_sync

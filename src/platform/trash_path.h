// The part of a trash move that is the same for every Trash: the item's path made absolute, with
// its parent folder resolved to its canonical form (links, "." and ".." resolved) and the last name
// joined to it again, so that a link as the last name is trashed itself, never its target. Pure
// apart from reading the file system; any thread.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/error.h"

namespace platform {

// Fails, with the trash error text, for the root of the file system and for a parent that cannot
// be resolved (for example because it does not exist).
std::expected<std::filesystem::path, Error> resolve_trash_path(const std::filesystem::path& item);

}  // namespace platform

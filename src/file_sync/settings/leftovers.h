// What interrupted writes of file sync's own files in the application data folder leave behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/process.h"

namespace file_sync {

// Removes the temporary files that a write of file-sync.json, of the token file or of a state file
// left when its process ended half-way (`running`, given a process id, says whether it still runs).
// Call at start-up, before anything of this process writes them (the single running instance is
// their only writer); failures are ignored.
void remove_store_leftovers(const std::filesystem::path& data_dir,
                            const std::function<bool(std::int64_t)>& running = platform::process_running);

}  // namespace file_sync

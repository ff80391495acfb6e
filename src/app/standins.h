// Declarations of what start-up calls from areas that have not landed yet. Each has a stand-in
// body in app/standins.cc; when the real one lands, this header and standins.cc go, and setup.cc
// and run_app.cc include the real headers instead (file_sync/worker/worker.h). The local-files,
// download and navigation parts have landed: their real headers are included here until then.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/navigation.h"
#include "download/download.h"
#include "file_sync/settings/shared.h"
#include "local_files/local_files.h"
#include "platform/url.h"
#include "shell/shell.h"

namespace file_sync {

// stand-in until worker lands
void sync_thread_main(std::shared_ptr<SyncShared> shared);

}  // namespace file_sync

// The program the crash-point test kills: it syncs one account as the application would after a
// start, until the engine has no more work. Usage: crash_driver <base folder> <api base> <token>.
// The sync folder is <base>/Korvi, the state file <base>/data/state.json, and the Trash a folder
// per process below <base>/bin. Exit status 0 when a run ended with no more work, 2 on a run that
// failed, 3 when the work did not end within the runs allowed. With KORVI_CRASH_NO_RENAME_FLAGS=1
// the renames behave as on a file system without renameat2's flags.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/engine/run_account.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/worker/run_engine.h"
#include "platform/fs.h"
#include "platform/trash.h"

namespace {

namespace fs = std::filesystem;
using namespace file_sync;

constexpr int kMaxRuns = 12;

int drive(const fs::path& base, const std::string& api_base, const std::string& token) {
  const fs::path root = base / "Korvi";
  const fs::path state_path = base / "data" / "state.json";
  const fs::path bin = base / "bin" / std::to_string(::getpid());
  if (const char* no_flags = std::getenv("KORVI_CRASH_NO_RENAME_FLAGS"); no_flags && std::string(no_flags) == "1") {
    platform::simulate_rename_without_flags(true, false);
  }
  // At start-up, as the application does, before anything is written.
  platform::remove_leftover_temp_files(state_path);
  if (!platform::create_dir_all(bin) || !platform::create_dir_all(state_path.parent_path())) return 2;

  platform::FakeTrash trash(bin);
  EngineSettings settings;
  settings.computer_name = "Crash";
  settings.missing_grace = std::chrono::seconds(0);
  settings.settle_time = std::chrono::seconds(0);
  settings.local_time = fixed_offset_time(std::chrono::minutes(0));
  settings.trash = trash_function(trash);
  SyncState state = load_sync_state(state_path);
  EngineMemory memory;
  HttpSyncApi api(api_base, token);
  // As the worker saves it: after each run, and whenever the run asks for a checkpoint.
  const auto save = [&] {
    return platform::write_file_atomic(state_path, sync_state_text(state), 0666, platform::fixed_temp_name(state_path));
  };

  for (int run = 0; run < kMaxRuns; ++run) {
    auto tree = api.fetch_tree(std::nullopt);
    if (!tree) {
      std::fprintf(stderr, "tree: %s\n", error_message(tree.error()).c_str());
      return 2;
    }
    RunContext ctx;
    ctx.root = root;
    ctx.api = &api;
    ctx.state = &state;
    ctx.settings = &settings;
    ctx.memory = &memory;
    ctx.remote_folders = remote_folder_map(*tree);
    ctx.remote_files = remote_file_map(*tree);
    ctx.save_state = [&] { (void)save(); };
    auto outcome = run_account(std::move(ctx));
    auto saved = save();
    if (!saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().to_string().c_str());
      return 2;
    }
    if (!outcome) {
      std::fprintf(stderr, "run: %s\n", error_message(outcome.error()).c_str());
      return 2;
    }
    for (const Problem& problem : outcome->problems) {
      std::fprintf(stderr, "problem: %s %s %s\n", problem.path.c_str(), problem.code.c_str(), problem.message.c_str());
    }
    if (!outcome->more_work) return 0;
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <base folder> <api base> <token>\n", argv[0]);
    return 64;
  }
  return drive(argv[1], argv[2], argv[3]);
}

// The worker at rest: a synced tree of 10,000 or 100,000 files in which nothing changes, the worker
// thread running against the fake service with the real watcher for a minute. Reported: the
// process's CPU time per minute of wall time (percent of one core), its resident memory at the end
// (the fake service's records included), and beside them one `find` pass over the same tree.
// KORVI_BENCH_SHORT=1 picks 1,000 files and a few seconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "file_sync/scan/local_scan.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"
#include "file_sync/worker/worker.h"
#include "file_sync/worker/worker_fixture.h"
#include "platform/crypto.h"
#include "support/bench_env.h"
#include "support/fake_sync_service.h"

namespace {

namespace fs = std::filesystem;
using namespace file_sync;
using test_support::short_run;

// Measures what an idle sync worker costs. The benchmark writes a tree to disk, registers the same
// folders and files with a fake service and saves a matching state file, so that the worker starts
// with nothing to transfer. It then runs the worker on its own thread, waits until the first cycle
// is done, and compares the process's CPU time before and after a quiet window. Status shared
// under a lock tells when to start and whether the tree was still in step at the end.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the VmRSS line of the kernel's status text, which is in kB: "VmRSS: 20480 kB" gives 20480
// / 1024 = 20 MiB. stod skips the leading blanks and stops at the unit. Without such a line the
// result is 0.
double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_WorkerAtRest(benchmark::State& bench) {
  const std::size_t files = short_run() ? 1000 : static_cast<std::size_t>(bench.range(0));
  const auto window = short_run() ? std::chrono::seconds(3) : std::chrono::seconds(60);
  constexpr std::size_t kPerFolder = 100;
  test_support::BenchDir dir("worker");
  test_support::FakeSyncService::Options options;
  options.keep_content = false;
  test_support::FakeSyncService service(options);

  const Account account = file_sync::testing::service_account(service.api_base(), dir.path() / "Workspace");
  SyncState state;
  const std::string digest = platform::sha256_hex("tiny");
  // 1000 files make 10 folders of 100. The second condition of the inner loop stops at the exact
  // total when it is not a multiple of 100.
  for (std::size_t d = 0; d * kPerFolder < files; ++d) {
    const std::string folder = fmt::format("folder {}", d);
    fs::create_directories(account.root / folder);
    const std::int64_t folder_id = service.add_folder(folder);
    state.folders[folder_id] = FolderState{std::nullopt, folder, folder, file_identity(account.root / folder)};
    for (std::size_t f = 0; f < kPerFolder && d * kPerFolder + f < files; ++f) {
      const std::string name = fmt::format("file {}.txt", f);
      const fs::path path = account.root / folder / name;
      std::ofstream(path) << "tiny";
      struct stat st {};
      ::stat(path.c_str(), &st);
      // The id comes from the service, so the state entry and the service's record name the same
      // file. Size 4 and the digest match the content "tiny", and the time and identity are read
      // back from the file just written.
      const std::int64_t id = service.add_file(name, "tiny", folder_id);
      state.files[id] = FileState{folder_id, name, name, 1, 4, time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                  digest, file_identity(path)};
    }
  }
  // Beside the synced folder, not inside it, so the state file is not part of the tree being
  // watched.
  const fs::path data = dir.path() / "data";
  const fs::path state_path = state_file_path(data, account);
  fs::create_directories(state_path.parent_path());
  // Has to be on disk before the worker starts, because its first cycle loads it.
  std::ofstream(state_path) << sync_state_text(state);

  auto shared = std::make_shared<SyncShared>(data, dir.path(), service.api_base(), std::vector<Account>{account});
  platform::FakeKeychain keychain;
  keychain.set_password(kKeychainService, token_key(account), service.token());
  platform::FakeTrash trash;

  for (auto _ : bench) {
    // Declared before the thread, so it is destroyed after it: the jthread joins at the end of the
    // iteration while deps still exists.
    WorkerDeps deps;
    deps.keychain = &keychain;
    deps.trash = &trash;
    std::jthread worker([&](std::stop_token stop) { run_sync_worker(shared, deps, stop); });
    // The first cycle: the state is loaded and the tree fetched whole.
    for (;;) {
      {
        // The lock is held for this inner block only and released before the sleep, so the worker
        // can update its status between two looks.
        auto status = shared->status.lock();
        auto it = status->find(account.workspace_id);
        if (it != status->end() && it->second.last_synced_at && it->second.state == AccountState::kIdle) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Taken after the first cycle, so loading and fetching are not counted. RUSAGE_SELF covers all
    // threads of the process, not just the worker's.
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    bench.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    // Scaled to a minute whatever the window: 0.015 s of CPU in 3 s is 0.5 percent of a core, or
    // 300 ms per minute.
    bench.counters["cpu_ms_per_minute"] = 1000.0 * cpu * 60.0 / wall;
    bench.counters["rss_mib"] = resident_mib();
    {
      auto status = shared->status.lock();
      const AccountStatus& s = status->at(account.workspace_id);
      // A run that reported problems or did not count every file as synced was not at rest, so its
      // figures are marked as an error.
      if (!s.problems.empty() || s.synced_files != files) bench.SkipWithError("the tree was not in step");
    }
    // Stop is requested before the wake, so a worker woken here already finds the request. The
    // jthread's destructor then waits for it to end.
    worker.request_stop();
    wake_sync(*shared);
  }

  // Child CPU time is counted once a child has been waited for, which std::system does. The
  // difference covers the shell as well as find.
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto find_started = std::chrono::steady_clock::now();
  const std::string command = fmt::format("find '{}' -printf '%p %s %T@\\n' > /dev/null", account.root.string());
  if (std::system(command.c_str()) != 0) bench.SkipWithError("find failed");
  bench.counters["find_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - find_started).count();
  bench.counters["find_cpu_ms"] = 1000.0 * (cpu_seconds(RUSAGE_CHILDREN) - children_before);
  bench.counters["files"] = static_cast<double>(files);
}

// One iteration is enough, as its length is set by the window. In a short run both arguments lead
// to the same 1000 files.
BENCHMARK(BM_WorkerAtRest)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

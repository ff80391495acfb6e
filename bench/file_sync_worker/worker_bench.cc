// The worker at rest: a synced tree of 10,000 or 100,000 files in which nothing changes, the worker
// thread running against the fake service with the real watcher. Measured over a minute that starts
// after the first quiet cycle (the first one the watcher covers), as today: the CPU time per minute
// (percent of one core) and the resident memory at the end, the fake service's included, and beside
// them one `find` pass over the same tree. And of the sync part alone (the fake service runs in a
// child process): its CPU per minute, also as a number of find passes, its resident memory, and the
// number of engine runs in the minute.
// KORVI_BENCH_SHORT=1 picks 1,000 files and a few seconds, in which the clock jumps to two
// scheduled cycles ("a minute").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// VmRSS of a process ("self" or a pid), in MiB.
double resident_mib(const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// User and system CPU time of a process that is still running, from /proc/{pid}/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (values.size() < 13) return 0;  // state is field 3, utime 14, stime 15
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

constexpr std::size_t kPerFolder = 100;

// The fake service in a child process, so that its records and its work are not the sync part's.
// The workspace: folders "folder {d}" of 100 files "file {f}.txt" holding "tiny".
class ServiceProcess {
 public:
  explicit ServiceProcess(std::size_t files) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(files, fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    std::istringstream lines(text);
    std::getline(lines, api_base);
    std::getline(lines, token);
    for (std::int64_t id; lines >> id;) ids.push_back(id);
  }
  ~ServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ok(std::size_t files) const { return pid_ > 0 && !api_base.empty() && ids.size() == files + (files + kPerFolder - 1) / kPerFolder; }
  pid_t pid() const { return pid_; }

  std::string api_base;
  std::string token;
  std::vector<std::int64_t> ids;  // per folder: its id, then those of its files

 private:
  [[noreturn]] static void serve(std::size_t files, int out) {
    test_support::FakeSyncService::Options options;
    options.keep_content = false;
    test_support::FakeSyncService service(options);
    std::string text = service.api_base() + "\n" + service.token() + "\n";
    for (std::size_t d = 0; d * kPerFolder < files; ++d) {
      const std::int64_t folder = service.add_folder(fmt::format("folder {}", d));
      text += fmt::format("{}\n", folder);
      for (std::size_t f = 0; f < kPerFolder && d * kPerFolder + f < files; ++f) {
        text += fmt::format("{}\n", service.add_file(fmt::format("file {}.txt", f), "tiny", folder));
      }
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t put = ::write(out, text.data() + at, text.size() - at);
      if (put <= 0) ::_exit(1);
      at += static_cast<std::size_t>(put);
    }
    ::close(out);
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
};

// The synced tree on disk and its state file, as the first sync would have left them.
void write_synced_tree(const Account& account, const fs::path& state_path, const ServiceProcess& service,
                       std::size_t files) {
  SyncState state;
  const std::string digest = platform::sha256_hex("tiny");
  std::size_t at = 0;
  for (std::size_t d = 0; d * kPerFolder < files; ++d) {
    const std::string folder = fmt::format("folder {}", d);
    fs::create_directories(account.root / folder);
    const std::int64_t folder_id = service.ids[at++];
    state.folders[folder_id] = FolderState{std::nullopt, folder, folder, file_identity(account.root / folder)};
    for (std::size_t f = 0; f < kPerFolder && d * kPerFolder + f < files; ++f) {
      const std::string name = fmt::format("file {}.txt", f);
      const fs::path path = account.root / folder / name;
      std::ofstream(path) << "tiny";
      struct stat st {};
      ::stat(path.c_str(), &st);
      state.files[service.ids[at++]] = FileState{folder_id, name, name, 1, 4, time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                                 digest, file_identity(path)};
    }
  }
  fs::create_directories(state_path.parent_path());
  std::ofstream(state_path) << sync_state_text(state);
}

void BM_WorkerAtRest(benchmark::State& bench) {
  const std::size_t files = short_run() ? 1000 : static_cast<std::size_t>(bench.range(0));
  const auto window = short_run() ? std::chrono::seconds(3) : std::chrono::seconds(60);
  test_support::BenchDir dir("worker");
  ServiceProcess service(files);
  if (!service.ok(files)) {
    bench.SkipWithError("the fake service did not start");
    return;
  }

  const Account account = file_sync::testing::service_account(service.api_base, dir.path() / "Workspace");
  const fs::path data = dir.path() / "data";
  write_synced_tree(account, state_file_path(data, account), service, files);
  ::malloc_trim(0);  // what building the tree took is not the worker's

  auto shared = std::make_shared<SyncShared>(data, dir.path(), service.api_base, std::vector<Account>{account});
  platform::FakeKeychain keychain;
  keychain.set_password(kKeychainService, token_key(account), service.token);
  platform::FakeTrash trash;
  file_sync::testing::JumpingClock clock;

  for (auto _ : bench) {
    WorkerDeps deps;
    deps.clock = &clock;
    deps.keychain = &keychain;
    deps.trash = &trash;
    file_sync::testing::CountingWorker worker(shared, deps, clock, runtime_key(account));
    // The first cycle: the state is loaded and the tree fetched whole. The next one is the first the
    // watcher covers; from then on the cycles are quiet.
    const bool ready = file_sync::testing::eventually(
        [&] {
          auto status = shared->status.lock();
          auto it = status->find(account.workspace_id);
          return worker.cycles() >= 1 && it != status->end() && it->second.last_synced_at &&
                 it->second.state == AccountState::kIdle;
        },
        std::chrono::seconds(600));
    if (!ready || !worker.run_next_scheduled(std::chrono::seconds(600))) {
      bench.SkipWithError("the worker did not get to rest");
      break;
    }

    const int runs_before = worker.engine_runs();
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const double service_before = process_cpu_seconds(service.pid());
    const auto started = clock.monotonic_now();
    const auto real_started = std::chrono::steady_clock::now();
    if (short_run()) {
      // Two scheduled cycles in a few seconds: the clock jumps to each.
      for (int i = 0; i < 2; ++i) worker.run_next_scheduled();
    }
    std::this_thread::sleep_until(real_started + window);
    const double minutes = std::chrono::duration<double>(clock.monotonic_now() - started).count() / 60.0;
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    const double service_cpu = process_cpu_seconds(service.pid()) - service_before;
    bench.counters["cpu_percent_of_core"] = 100.0 * (cpu + service_cpu) / (60.0 * minutes);
    bench.counters["cpu_ms_per_minute"] = 1000.0 * (cpu + service_cpu) / minutes;
    bench.counters["sync_cpu_ms_per_minute"] = 1000.0 * cpu / minutes;
    bench.counters["engine_runs_per_minute"] = (worker.engine_runs() - runs_before) / minutes;
    bench.counters["sync_rss_mib"] = resident_mib();
    bench.counters["rss_mib"] = resident_mib() + resident_mib(std::to_string(service.pid()));
    {
      auto status = shared->status.lock();
      const AccountStatus& s = status->at(account.workspace_id);
      if (!s.problems.empty() || s.synced_files != files) bench.SkipWithError("the tree was not in step");
    }
  }

  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto find_started = std::chrono::steady_clock::now();
  const std::string command = fmt::format("find '{}' -printf '%p %s %T@\\n' > /dev/null", account.root.string());
  if (std::system(command.c_str()) != 0) bench.SkipWithError("find failed");
  bench.counters["find_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - find_started).count();
  const double find_cpu_ms = 1000.0 * (cpu_seconds(RUSAGE_CHILDREN) - children_before);
  bench.counters["find_cpu_ms"] = find_cpu_ms;
  if (bench.counters.contains("sync_cpu_ms_per_minute") && find_cpu_ms > 0) {
    bench.counters["sync_cpu_per_minute_in_finds"] = bench.counters["sync_cpu_ms_per_minute"] / find_cpu_ms;
  }
  bench.counters["files"] = static_cast<double>(files);
}

// One iteration is enough, as its length is set by the window. In a short run both arguments lead
// to the same 1000 files.
BENCHMARK(BM_WorkerAtRest)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// Whole engine runs against references run as child processes on the same machine:
// - a run with no changes over a large synced tree, its context built from the kept tree as the
//   worker builds it, against one `find -printf` pass over it (the best of three of each; goal:
//   within 3x);
// - the first sync of many 4 KiB files from the fake service (download) and to it (upload on four
//   threads), against `curl` doing the same content transfers one after another and with
//   `--parallel --parallel-max 4` (goal: within 1.5x);
// - the first sync of a tree of many folders (a file in every tenth) with the run's state file
//   writes going to a real state file, against the same run with those writes left out (goal:
//   within 1.1x; ratio_without_writes). Pass --benchmark_repetitions=N for medians.
// The counters named ratio_* say how many times the reference our run takes.
// KORVI_BENCH_SHORT=1 picks small sizes, so that the CI run takes a few seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/engine/run_account.h"
#include "file_sync/scan/local_scan.h"
#include "file_sync/settings/save_state.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/account_runtime.h"
#include "file_sync/worker/run_engine.h"
#include "platform/clock.h"
#include "platform/trash.h"
#include "support/bench_env.h"
#include "support/fake_sync_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace file_sync;

using test_support::short_run;

const test_support::BenchDir kBenchDir("engine");

// A fresh, empty folder below the benchmark's folder.
fs::path fresh(const std::string& name) {
  const fs::path path = kBenchDir.path() / name;
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path);
  return path;
}

// Runs a command with its standard output sent to /dev/null; its wall time in seconds, or -1 when
// it could not be run or failed.
double time_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

template <typename F>
double time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::string content_of(std::size_t i, std::size_t size) {
  std::string out = fmt::format("file {} ", i);
  out.resize(size, static_cast<char>('a' + i % 26));
  return out;
}

// A SyncApi for runs that must not reach the service: every call fails and is counted.
class NoCallsApi final : public SyncApi {
 public:
  std::size_t calls = 0;
  std::expected<std::string, SyncError> download(const RemoteFile&, ByteSink&) override { return fail<std::string>(); }
  std::expected<FileAndDigest, SyncError> create_file(const fs::path&, const std::string&, std::uint64_t,
                                                      std::optional<std::int64_t>, const LocalFileIdentity&) override {
    return fail<FileAndDigest>();
  }
  std::expected<FileAndDigest, SyncError> new_version(const fs::path&, const std::string&, std::uint64_t, std::int64_t,
                                                      std::int64_t, const LocalFileIdentity&) override {
    return fail<FileAndDigest>();
  }
  std::expected<RemoteFile, SyncError> patch_file(std::int64_t, const std::string&, std::optional<std::int64_t>) override {
    return fail<RemoteFile>();
  }
  std::expected<void, SyncError> delete_file(std::int64_t, std::int64_t) override { return fail<void>(); }
  std::expected<RemoteFolder, SyncError> create_folder(const std::string&, std::optional<std::int64_t>) override {
    return fail<RemoteFolder>();
  }
  std::expected<RemoteFolder, SyncError> patch_folder(std::int64_t, const std::string&,
                                                      std::optional<std::int64_t>) override {
    return fail<RemoteFolder>();
  }
  std::expected<void, SyncError> delete_folder(std::int64_t) override { return fail<void>(); }
  std::expected<RestoreBody, SyncError> restore(const std::vector<std::int64_t>&,
                                                const std::vector<std::int64_t>&) override {
    return fail<RestoreBody>();
  }

 private:
  template <typename T>
  std::expected<T, SyncError> fail() {
    ++calls;
    return std::unexpected(SyncError(Offline{"no call expected"}));
  }
};

// Settings whose clock is an hour ahead, so that files made just now count as settled.
struct Inputs {
  platform::FakeClock clock{wall_ms() + 3'600'000};
  platform::FakeTrash trash;
  EngineSettings settings;
  SyncState state;
  EngineMemory memory;
  Inputs() {
    settings.computer_name = "Bench";
    settings.clock = &clock;
    settings.trash = trash_function(trash);
  }
  RunContext context(const fs::path& root, SyncApi& api) {
    RunContext ctx;
    ctx.root = root;
    ctx.api = &api;
    ctx.state = &state;
    ctx.settings = &settings;
    ctx.memory = &memory;
    return ctx;
  }
};

void BM_RunWithoutChanges(benchmark::State& bench) {
  const std::size_t folders = short_run() ? 2 : 100;
  const std::size_t per_folder = 1000;
  const fs::path root = fresh("unchanged");
  Inputs in;
  // What the worker holds for the account: the service's tree as the last fetch kept it, the saved
  // state and the engine memory; each run gets its context from them as the worker builds it.
  Account account;
  account.device_id = 1;
  account.api_base = "http://127.0.0.1:1";
  account.workspace_id = 1;
  account.root = root;
  SyncShared shared(kBenchDir.path() / "data", kBenchDir.path(), "http://127.0.0.1:1", {account});
  AccountRuntime runtime;
  Tree tree;
  const std::string digest(64, '0');
  std::int64_t next_id = 1;
  for (std::size_t d = 0; d < folders; ++d) {
    const std::string folder = fmt::format("folder {}", d);
    fs::create_directory(root / folder);
    const std::int64_t folder_id = next_id++;
    tree.folders.push_back(RemoteFolder{folder_id, std::nullopt, folder});
    // Saved as this program saves them, with their birth times.
    const ItemIdentity folder_identity = item_identity(root / folder);
    runtime.state.folders[folder_id] =
        FolderState{std::nullopt, folder, folder, folder_identity.fid, folder_identity.birth_ns};
    for (std::size_t f = 0; f < per_folder; ++f) {
      const std::string name = fmt::format("file {}.txt", f);
      const fs::path path = root / folder / name;
      write_file(path, "tiny");
      struct stat st {};
      ::stat(path.c_str(), &st);
      const std::int64_t id = next_id++;
      tree.files.push_back(RemoteFile{id, folder_id, name, 4, 1, digest, std::nullopt});
      const ItemIdentity identity = item_identity(path);
      runtime.state.files[id] = FileState{folder_id, name, name, 1, 4, time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                          digest, identity.fid, identity.birth_ns};
    }
  }
  runtime.tree = std::move(tree);
  NoCallsApi api;
  double engine_seconds = -1;
  for (auto _ : bench) {
    std::expected<RunOutcome, SyncError> outcome;
    const double t = time_of([&] {
      outcome = run_account(build_run_context(shared, account, runtime, api, *runtime.tree, in.settings));
    });
    if (engine_seconds < 0 || t < engine_seconds) engine_seconds = t;
    if (!outcome || !outcome->problems.empty() || api.calls != 0) bench.SkipWithError("the run was not quiet");
  }
  // The best of three passes: the floor of one status pass over the tree, caches warm like the run's.
  double find_seconds = -1;
  for (int i = 0; i < 3; ++i) {
    const double t = time_command({"find", root.string(), "-printf", "%p %s %T@\n"});
    if (t > 0 && (find_seconds < 0 || t < find_seconds)) find_seconds = t;
  }
  bench.counters["files"] = static_cast<double>(folders * per_folder);
  bench.counters["find_s"] = find_seconds;
  bench.counters["ratio_find"] = find_seconds > 0 ? engine_seconds / find_seconds : 0;
}
// Three runs over the same tree (a run that changes nothing leaves the next one the same work).
BENCHMARK(BM_RunWithoutChanges)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t transfer_count() { return short_run() ? 40 : 10000; }
constexpr std::size_t kTransferSize = 4096;

void BM_FirstSyncDownload(benchmark::State& bench) {
  const std::size_t count = transfer_count();
  test_support::FakeSyncService service;
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(service.add_file(fmt::format("file {}.bin", i), content_of(i, kTransferSize)));
  }
  HttpSyncApi api(service.api_base(), service.token());
  double engine_seconds = 0;
  for (auto _ : bench) {
    const fs::path root = fresh("download");
    Inputs in;
    auto tree = api.fetch_tree(std::nullopt);
    if (!tree) {
      bench.SkipWithError("tree fetch failed");
      return;
    }
    RunContext ctx = in.context(root, api);
    for (const RemoteFile& file : tree->files) ctx.remote_files[file.id] = file;
    std::expected<RunOutcome, SyncError> outcome;
    engine_seconds = time_of([&] { outcome = run_account(std::move(ctx)); });
    if (!outcome || in.state.files.size() != count) bench.SkipWithError("not every file arrived");
  }

  // The service client alone, into memory: what the engine adds on top is the file work (the
  // temporary file, its flush to stable storage, the checks and the placement).
  struct NullSink final : ByteSink {
    std::expected<void, platform::Error> write(std::string_view) override { return {}; }
  };
  auto tree = api.fetch_tree(std::nullopt);
  const double client_seconds = time_of([&] {
    NullSink sink;
    if (tree) {
      for (const RemoteFile& file : tree->files) (void)api.download(file, sink);
    }
  });
  bench.counters["client_only_s"] = client_seconds;

  // curl fetches the same files through the same API (redirect to the storage origin included).
  const fs::path out = fresh("download-curl");
  const fs::path config = kBenchDir.path() / "download.curl";
  {
    std::ofstream c(config);
    for (const std::int64_t id : ids) {
      c << fmt::format("url = \"{}/api/documents-sync/v1/files/{}/content?version=1\"\noutput = \"{}/{}\"\n",
                       service.api_base(), id, out.string(), id);
    }
  }
  const std::string auth = "Authorization: Bearer " + service.token();
  const double sequential = time_command({"curl", "-s", "-f", "-L", "-H", auth, "-K", config.string()});
  const double parallel =
      time_command({"curl", "-s", "-f", "-L", "-H", auth, "--parallel", "--parallel-max", "4", "-K", config.string()});
  bench.counters["files"] = static_cast<double>(count);
  bench.counters["curl_seq_s"] = sequential;
  bench.counters["curl_par4_s"] = parallel;
  bench.counters["ratio_curl_seq"] = sequential > 0 ? engine_seconds / sequential : 0;
  bench.counters["ratio_curl_par4"] = parallel > 0 ? engine_seconds / parallel : 0;
}
BENCHMARK(BM_FirstSyncDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The upload targets the service hands out for `count` files, fetched with curl (not timed).
std::vector<std::string> upload_targets(test_support::FakeSyncService& service, std::size_t count,
                                        const std::string& tag) {
  const fs::path answers = fresh("targets-" + tag);
  const fs::path config = kBenchDir.path() / ("targets-" + tag + ".curl");
  {
    std::ofstream c(config);
    for (std::size_t i = 0; i < count; ++i) {
      // Each request its own group ("next"): data would otherwise be joined across all of them.
      if (i > 0) c << "next\n";
      c << fmt::format("header = \"Authorization: Bearer {}\"\nheader = \"Content-Type: application/json\"\n",
                       service.token());
      c << fmt::format("url = \"{}/api/documents-sync/v1/uploads\"\ndata = \"{{\\\"name\\\":\\\"{}-{}.bin\\\","
                       "\\\"size\\\":{}}}\"\noutput = \"{}/{}\"\n",
                       service.api_base(), tag, i, kTransferSize, answers.string(), i);
    }
  }
  time_command({"curl", "-s", "-f", "-K", config.string()});
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) {
    std::ifstream in(answers / std::to_string(i));
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    const std::size_t at = body.find("\"url\":\"");
    if (at == std::string::npos) return {};
    const std::size_t start = at + 7;
    urls.push_back(body.substr(start, body.find('"', start) - start));
  }
  return urls;
}

void BM_FirstSyncUpload(benchmark::State& bench) {
  const std::size_t count = transfer_count();
  test_support::FakeSyncService::Options options;
  options.keep_content = false;
  test_support::FakeSyncService service(options);
  HttpSyncApi api(service.api_base(), service.token());
  const fs::path root = fresh("upload");
  for (std::size_t i = 0; i < count; ++i) write_file(root / fmt::format("file {}.bin", i), content_of(i, kTransferSize));
  double engine_seconds = 0;
  for (auto _ : bench) {
    Inputs in;
    RunContext ctx = in.context(root, api);
    std::expected<RunOutcome, SyncError> outcome;
    engine_seconds = time_of([&] { outcome = run_account(std::move(ctx)); });
    if (!outcome || in.state.files.size() != count) bench.SkipWithError("not every file went up");
  }

  // The service client alone on four threads, against a second service of its own: what is left
  // of the run's time is the engine's share.
  {
    test_support::FakeSyncService other(options);
    HttpSyncApi client(other.api_base(), other.token());
    std::atomic<std::size_t> next{0};
    const double client_seconds = time_of([&] {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          for (std::size_t i = next++; i < count; i = next++) {
            const std::string name = fmt::format("file {}.bin", i);
            struct stat st {};
            if (::stat((root / name).c_str(), &st) != 0) continue;
            const LocalFileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                                             static_cast<std::uint64_t>(st.st_ino)};
            (void)client.create_file(root / name, name, kTransferSize, std::nullopt, identity);
          }
        });
      }
    });
    bench.counters["client_only_s"] = client_seconds;
  }

  // curl sends the same content to upload targets of the service's storage origin.
  auto put_config = [&](const std::string& tag) {
    const std::vector<std::string> urls = upload_targets(service, count, tag);
    const fs::path config = kBenchDir.path() / ("put-" + tag + ".curl");
    std::ofstream c(config);
    for (std::size_t i = 0; i < urls.size(); ++i) {
      c << fmt::format("url = \"{}\"\nupload-file = \"{}\"\n", urls[i], (root / fmt::format("file {}.bin", i)).string());
    }
    return urls.size() == count ? config : fs::path();
  };
  const fs::path sequential_config = put_config("seq");
  const fs::path parallel_config = put_config("par");
  const double sequential =
      sequential_config.empty() ? -1 : time_command({"curl", "-s", "-f", "-K", sequential_config.string()});
  const double parallel = parallel_config.empty()
                              ? -1
                              : time_command({"curl", "-s", "-f", "--parallel", "--parallel-max", "4", "-K",
                                              parallel_config.string()});
  bench.counters["files"] = static_cast<double>(count);
  bench.counters["curl_seq_s"] = sequential;
  bench.counters["curl_par4_s"] = parallel;
  bench.counters["ratio_curl_seq"] = sequential > 0 ? engine_seconds / sequential : 0;
  bench.counters["ratio_curl_par4"] = parallel > 0 ? engine_seconds / parallel : 0;
}
BENCHMARK(BM_FirstSyncUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One first sync of the tree at `root` to a fresh service; with `data`, the run's own state file
// writes go to a state file there. Its wall time in seconds (-1 when the run did not take everything
// up or a write failed), and the number of writes.
std::pair<double, std::size_t> first_sync_of_folders(const fs::path& root, std::size_t folders,
                                                     std::optional<fs::path> data) {
  test_support::FakeSyncService::Options options;
  options.keep_content = false;
  test_support::FakeSyncService service(options);
  HttpSyncApi api(service.api_base(), service.token());
  Account account;
  account.device_id = 1;
  account.api_base = service.api_base();
  account.workspace_id = 1;
  account.root = root;
  SyncShared shared(data.value_or(root), data.value_or(root), "http://127.0.0.1", {account});
  Inputs in;
  // The run times its state file writes on its clock; the tree counts as settled at once.
  in.settings.clock = &platform::system_clock();
  in.settings.settle_time = {};
  RunContext ctx = in.context(root, api);
  std::size_t writes = 0;
  if (data) {
    ctx.save_state = [&] {
      ++writes;
      save_sync_state(shared, account, in.state, *data / "state.json");
    };
  }
  std::expected<RunOutcome, SyncError> outcome;
  const double seconds = time_of([&] { outcome = run_account(std::move(ctx)); });
  const bool whole = outcome && in.state.folders.size() == folders && in.state.files.size() == (folders + 9) / 10;
  return {whole && shared.status.lock()->empty() ? seconds : -1, writes};
}

// The argument is the number of folders: 50 to a top-level folder, a 4 KiB file in every tenth.
// Each iteration syncs the tree once without the run's state file writes and once with them.
void BM_FirstSyncFolders(benchmark::State& bench) {
  const std::size_t folders = short_run() ? 100 : static_cast<std::size_t>(bench.range(0));
  const fs::path root = fresh(fmt::format("folders-{}", folders));
  for (std::size_t i = 0; i < folders; ++i) {
    const fs::path top = root / fmt::format("top {}", i / 50);
    const fs::path folder = i % 50 == 0 ? top : top / fmt::format("folder {}", i % 50);
    fs::create_directories(folder);
    if (i % 10 == 0) write_file(folder / "file.bin", content_of(i, kTransferSize));
  }
  const fs::path data = fresh(fmt::format("folders-data-{}", folders));
  double without = 0;
  double with = 0;
  std::size_t writes = 0;
  for (auto _ : bench) {
    without = first_sync_of_folders(root, folders, std::nullopt).first;
    std::tie(with, writes) = first_sync_of_folders(root, folders, data);
    if (without < 0 || with < 0) bench.SkipWithError("not every folder and file went up");
    bench.SetIterationTime(with);
  }
  bench.counters["folders"] = static_cast<double>(folders);
  bench.counters["state_writes"] = static_cast<double>(writes);
  bench.counters["without_writes_s"] = without;
  bench.counters["ratio_without_writes"] = without > 0 ? with / without : 0;
}
BENCHMARK(BM_FirstSyncFolders)->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

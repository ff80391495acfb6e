// The local scan and path index of a large tree against one `find -printf '%s %T@\n'` over the same
// tree (the floor of one status pass), and sha256_file against `sha256sum` of the same file. The
// counters `ratio` say how many times the reference our code takes; the goals are 2 and 1.1.
// KORVI_BENCH_SHORT=1 picks small sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_sync/scan/local_scan.h"
#include "support/bench_env.h"

// Compares two pieces of the file scan code with command line tools that do similar work on the
// same data. The tree and the big file are built on first use, kept in static variables and
// reused, below a benchmark folder that outlives them. Each benchmark times the reference command
// first, then its own loop with a steady clock, and reports mean time divided by reference time.
// The reference runs before the loop, so the loop finds the data already read once.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using test_support::short_run;

// Constructed before main and so before the static tree and big file, which both put their data
// below it.
const test_support::BenchDir kBenchDir("scan");

// Runs a command with its standard output sent to /dev/null and returns its wall time in seconds.
double time_command(const std::vector<std::string>& args) {
  // posix_spawnp wants a null-terminated array of pointers. They point into args, which therefore
  // has to stay alive until the spawn call returns.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so the reference time includes starting the process as well
  // as its work.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Tree {
  fs::path root;
  file_sync::SyncState state;
};

const Tree& tree() {
  // Built once, by the first caller; later calls return the same tree without touching the disk.
  static const Tree built = [] {
    const int folders = short_run() ? 20 : 1000;
    const int files_per_folder = 100;
    Tree t{kBenchDir.path() / "tree", {}};
    // Folders and files draw their ids from one counter: the first folder gets 1, its files 2 to
    // 101, and the second folder 102.
    std::int64_t next_id = 1;
    for (int f = 0; f < folders; ++f) {
      const std::string folder_name = "Folder " + std::to_string(f);
      fs::create_directories(t.root / folder_name);
      const std::int64_t folder_id = next_id++;
      t.state.folders[folder_id] = file_sync::FolderState{std::nullopt, folder_name, folder_name, std::nullopt};
      for (int i = 0; i < files_per_folder; ++i) {
        const std::string name = "Document " + std::to_string(i) + ".txt";
        std::ofstream(t.root / folder_name / name) << i;
        t.state.files[next_id++] =
            file_sync::FileState{folder_id, name, name, 1, 1, 0, std::nullopt, std::nullopt};
      }
    }
    return t;
  }();
  return built;
}

void BM_ScanAndIndex(benchmark::State& state) {
  const Tree& t = tree();
  // The doubled backslash leaves a backslash and an n in the argument, which find itself turns
  // into a line end.
  const double find_seconds = time_command({"find", t.root.string(), "-printf", "%s %T@\\n"});
  std::size_t entries = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Fresh findings for each pass, so nothing collected in one pass carries over into the next.
    file_sync::ScanFindings findings;
    auto scan = file_sync::walk_sync_folder(t.root, &t.state, findings);
    auto index = file_sync::build_path_index(t.state, *scan);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    entries = scan->entries.size();
    benchmark::DoNotOptimize(index);
  }
  // The mean is taken over the loop's own clock readings: 0.45 s over 3 iterations is 0.15 s, and
  // against 0.1 s for find the ratio is 1.5.
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["find_ms"] = find_seconds * 1000;
  state.counters["scan_ms"] = mean * 1000;
  state.counters["ratio"] = mean / find_seconds;
}
BENCHMARK(BM_ScanAndIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

const fs::path& big_file() {
  static const fs::path path = [] {
    const std::size_t bytes = short_run() ? (16u << 20) : (1u << 30);
    const fs::path p = kBenchDir.path() / "big.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The cast keeps the low 8 bits, so the bytes start 7, 138, 13 (2 * 131 + 7 = 269, less 256)
    // and repeat every 256.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // Whole 1 MiB blocks are written, 16 or 1024 of them. A size that is not a multiple of the
    // block would be rounded up.
    for (std::size_t written = 0; written < bytes; written += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

void BM_Sha256File(benchmark::State& state) {
  const fs::path& file = big_file();
  time_command({"sha256sum", file.string()});  // both read from a warm cache
  const double reference = time_command({"sha256sum", file.string()});
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto digest = file_sync::sha256_file(file);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(digest);
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["sha256sum_ms"] = reference * 1000;
  state.counters["ours_ms"] = mean * 1000;
  state.counters["ratio"] = mean / reference;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
// The fixed count limits the work to three passes over the file, 3 GiB at full size.
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

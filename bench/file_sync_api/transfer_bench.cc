// The sync client against the fake service on loopback: many small files and one large file each
// way (files/s and MiB/s), and fetching and reading a large tree. KORVI_BENCH_SHORT=1 picks small
// sizes for CI.
//
// To compare with curl on the same machine, run tests/support/fake_sync_service of the build folder
// with --files 1000 --size 4096 --no-redirect and fetch the same URLs with one curl process
// (connection reuse, as the client does).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/api/records_json.h"
#include "support/bench_env.h"
#include "support/fake_sync_service.h"

namespace {

using file_sync::HttpSyncApi;
using file_sync::RemoteFile;
using test_support::FakeSyncService;

using test_support::short_run;

// Measures the sync client against a fake service on the same machine. A benchmark builds the
// service first, then a client from the service's address and token, and keeps this setup outside
// the timed loop. Downloads work through records made while seeding and write into a sink that
// drops the bytes; uploads send one temporary file over and over under new names; both pass their
// totals to one report step. Of the two tree benchmarks, one times the request and the parsing
// together and the other the parsing alone.
std::size_t small_count() { return short_run() ? 50 : 1000; }
std::uint64_t large_size() { return short_run() ? (std::uint64_t{8} << 20) : (std::uint64_t{256} << 20); }
std::size_t tree_files() { return short_run() ? 2000 : 100'000; }
constexpr std::uint64_t kSmall = 4096;

// Every service in these benchmarks is built with these settings, so their figures can be compared
// with each other.
FakeSyncService::Options bench_options() {
  FakeSyncService::Options options;
  options.keep_content = false;
  options.logged_body_limit = 0;
  return options;
}

// Drops what it is given and reports success for every piece, which keeps disk writes out of the
// download figures.
class DiscardSink final : public file_sync::ByteSink {
 public:
  std::expected<void, platform::Error> write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

// A file that exists as long as the object does. Its name is made of the process id and the size,
// so two live objects of equal size in one process would share one file; upload holds just one at
// a time.
struct TempFile {
  explicit TempFile(std::uint64_t size) {
    path = std::filesystem::temp_directory_path() / fmt::format("korvi-bench-{}-{}", ::getpid(), size);
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, 'b');
    // Pieces of at most 1 MiB keep memory use small for the large file: 4096 bytes take one write
    // of 4096, 8 MiB take eight full ones, and size 0 leaves the file empty.
    for (std::uint64_t left = size; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Closing flushes the stream's buffer, so the file has its full length before upload hands it
    // to the client.
    out.close();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Device and inode number together identify the file itself, whatever its path. If stat
      // fails, the identity keeps its default value.
      identity = file_sync::LocalFileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino)};
    }
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
  file_sync::LocalFileIdentity identity;
};

// Builds the download records from the ids that add_file returns, so no tree has to be fetched
// before the first download. The records have an empty name and no digest.
std::vector<RemoteFile> seed(FakeSyncService& service, std::size_t count, std::uint64_t size) {
  std::vector<RemoteFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = service.add_file(fmt::format("file-{:06}.bin", i), std::string(size, 'k'));
    files.push_back(RemoteFile{id, std::nullopt, "", size, 1, std::nullopt, std::nullopt});
  }
  return files;
}

// Both arguments are totals for one iteration. With 10 iterations of 1000 files of 4096 bytes in 5
// seconds, this gives 2000 files/s and 39.06 MiB / 5 = 7.8 MiB/s; kIsRate makes the library do the
// division by time.
void report(benchmark::State& state, std::size_t files, std::uint64_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files), benchmark::Counter::kIsRate);
  state.counters["MiB_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes) / (1 << 20), benchmark::Counter::kIsRate);
}

void download(benchmark::State& state, std::size_t count, std::uint64_t size, bool redirect) {
  FakeSyncService service(bench_options());
  service.set_redirect_downloads(redirect);
  const auto files = seed(service, count, size);
  HttpSyncApi api(service.api_base(), service.token());
  DiscardSink sink;
  for (auto _ : state) {
    for (const RemoteFile& file : files) {
      auto digest = api.download(file, sink);
      if (!digest) {
        // One failed transfer ends the whole benchmark with its error, and report is not reached,
        // so no rate is worked out from a partial run.
        state.SkipWithError(file_sync::error_message(digest.error()).c_str());
        return;
      }
    }
  }
  report(state, count, count * size);
}

void upload(benchmark::State& state, std::size_t count, std::uint64_t size) {
  FakeSyncService service(bench_options());
  HttpSyncApi api(service.api_base(), service.token());
  TempFile file(size);
  // Counts on across iterations, so that no name is sent twice to the same service: with 50 files,
  // the second iteration starts at up-50.
  std::size_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      auto created = api.create_file(file.path, fmt::format("up-{}", n++), size, std::nullopt, file.identity);
      if (!created) {
        state.SkipWithError(file_sync::error_message(created.error()).c_str());
        return;
      }
    }
  }
  report(state, count, count * size);
}

void BM_DownloadSmallFiles(benchmark::State& state) { download(state, small_count(), kSmall, true); }
void BM_DownloadSmallFilesDirect(benchmark::State& state) { download(state, small_count(), kSmall, false); }
void BM_DownloadLargeFile(benchmark::State& state) { download(state, 1, large_size(), true); }
void BM_UploadSmallFiles(benchmark::State& state) { upload(state, small_count(), kSmall); }
void BM_UploadLargeFile(benchmark::State& state) { upload(state, 1, large_size()); }

// Spreads empty files evenly over 100 folders by index: document 205 goes into folder 5. With 2000
// files each folder gets 20, with 100,000 it gets 1000.
void seed_tree(FakeSyncService& service, std::size_t count) {
  std::vector<std::int64_t> folders;
  for (int i = 0; i < 100; ++i) folders.push_back(service.add_folder(fmt::format("folder-{}", i)));
  for (std::size_t i = 0; i < count; ++i) {
    service.add_file(fmt::format("document-{:06}.txt", i), "", folders[i % folders.size()],
                     "2024-05-06T07:08:09Z");
  }
}

void BM_FetchTree(benchmark::State& state) {
  FakeSyncService service(bench_options());
  seed_tree(service, tree_files());
  HttpSyncApi api(service.api_base(), service.token());
  for (auto _ : state) {
    auto tree = api.fetch_tree(std::nullopt);
    if (!tree) {
      state.SkipWithError(file_sync::error_message(tree.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(tree->files.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree_files()));
}

// Reading alone, without the network: the text as the service sends it.
void BM_ReadTree(benchmark::State& state) {
  std::string text;
  {
    // The service and the clients live only in this block, so they are gone before the timed loop
    // starts and just the text is left.
    FakeSyncService service(bench_options());
    seed_tree(service, tree_files());
    HttpSyncApi api(service.api_base(), service.token());
    platform::http::Request request;
    auto client = platform::http::make_curl_http_client(file_sync::sync_http_settings());
    // The request is sent by hand because fetch_tree returns the parsed tree, while this benchmark
    // needs the answer's body as text.
    request.url = service.api_base() + "/api/documents-sync/v1/tree";
    request.headers.push_back({"Authorization", "Bearer " + service.token(), true});
    auto answer = client->send(request);
    if (!answer) {
      state.SkipWithError(answer.error().message.c_str());
      return;
    }
    text = std::move(answer->body);
  }
  for (auto _ : state) {
    auto tree = file_sync::read_tree(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree_files()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Real time matters here: the rates would otherwise be divided by the CPU time of the benchmark's
// thread, which leaves out its waiting for the service.
BENCHMARK(BM_DownloadSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadSmallFilesDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

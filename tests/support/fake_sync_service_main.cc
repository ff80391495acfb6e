// Runs the fake documents-sync service on loopback until interrupted, for trying the client, curl
// or the application against it by hand:
//   fake_sync_service [--token T] [--files N] [--size BYTES] [--no-redirect]
// Prints the API base, the storage base and the token, one a line, then serves.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/fake_sync_service.h"
#include "support/stop_signals.h"

int main(int argc, char** argv) {
  test_support::FakeSyncService::Options options;
  long files = 0;
  long size = 4096;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--token") {
      options.token = next();
    } else if (arg == "--files") {
      files = std::strtol(next(), nullptr, 10);
    } else if (arg == "--size") {
      size = std::strtol(next(), nullptr, 10);
    } else if (arg == "--no-redirect") {
      options.redirect_downloads = false;
    } else {
      fmt::print(stderr, "usage: fake_sync_service [--token T] [--files N] [--size BYTES] [--no-redirect]\n");
      return 2;
    }
  }
  const test_support::StopSignals stop;  // before the service starts its threads

  test_support::FakeSyncService service(options);
  for (long i = 0; i < files; ++i) {
    service.add_file(fmt::format("file-{:06}.bin", i), std::string(static_cast<size_t>(size < 0 ? 0 : size), 'k'));
  }
  fmt::print("{}\n{}\n{}\n", service.api_base(), service.storage_base(), service.token());
  std::fflush(stdout);
  stop.wait();
  return 0;
}

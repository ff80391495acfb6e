// The stand-in service for trying the application on this computer (scripts/run): the stand-in
// web application and the fake documents-sync API on one loopback origin, with a small workspace.
//   standin_service --port PORT [--workspace FOLDER [--fresh]]
// With --workspace the workspace is kept in FOLDER from one run to the next (made with the small
// workspace the first time; --fresh starts it that way again), so that what the application synced
// stays as it left it; without, it lives as long as the process.
// Prints the origin once it listens, then serves until interrupted (SIGINT, SIGTERM, SIGHUP). Ends
// with 3, after one line that says so, when the port or the folder is held by another stand-in
// (another development run).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/fake_sync_service.h"
#include "support/standin_web.h"
#include "support/stop_signals.h"

// KORVI_STANDIN_PAGES and KORVI_SYNC_KEY_PREFIX come from the build (tests/support/CMakeLists.txt).

namespace {

constexpr int kHeldByAnother = 3;

void seed(test_support::FakeSyncService& service) {
  const auto welcome = service.add_folder("Welcome");
  service.add_file("Read me.txt", "Files of the stand-in workspace sync into this folder.\n", welcome);
  service.add_file("Notes.md", "# Notes\n\nEdit me on either side.\n");
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage = "usage: standin_service --port PORT [--workspace FOLDER [--fresh]]\n";
  long port = 0;
  std::filesystem::path workspace;
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--workspace" && i + 1 < argc) {
      workspace = argv[++i];
    } else if (arg == "--fresh") {
      fresh = true;
    } else {
      fmt::print(stderr, kUsage);
      return 2;
    }
  }
  if (fresh && workspace.empty()) {
    fmt::print(stderr, kUsage);
    return 2;
  }
  if (port < 0 || port > 65535) {
    fmt::print(stderr, "standin_service: no such port {}\n", port);
    return 2;
  }
  const test_support::StopSignals stop;  // before the service starts its threads

  test_support::StandinWeb web(KORVI_STANDIN_PAGES);
  try {
    auto options =
        web.service_options(static_cast<std::uint16_t>(port), std::string(KORVI_SYNC_KEY_PREFIX) + "standin-device-key");
    options.keep_in = workspace;
    options.start_afresh = fresh;
    test_support::FakeSyncService service(std::move(options));
    web.attach(service);
    service.set_workspace(1, std::string(test_support::StandinWeb::kWorkspaceName));
    service.set_user(1, std::string(test_support::StandinWeb::kUserName));
    if (!service.restored()) seed(service);
    fmt::print("{}\n", service.api_base());
    std::fflush(stdout);
    stop.wait();
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::address_in_use) {
      fmt::print(stderr, "standin_service: 127.0.0.1:{} is in use, most likely by another development run; end that one first\n",
                 port);
      return kHeldByAnother;
    }
    if (e.code() == std::errc::operation_would_block) {
      fmt::print(stderr, "standin_service: the workspace in {} is in use, most likely by another development run; end that one first\n",
                 workspace.string());
      return kHeldByAnother;
    }
    fmt::print(stderr, "standin_service: {}\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "standin_service: {}\n", e.what());
    return 1;
  }
  return 0;
}

// The stand-in service for trying the application on this computer (scripts/run): the stand-in
// web application and the fake documents-sync API on one loopback origin, with a small workspace.
//   standin_service --port PORT
// Prints the origin, then serves until interrupted.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/fake_sync_service.h"
#include "support/standin_web.h"
#include "support/stop_signals.h"

// KORVI_STANDIN_PAGES and KORVI_SYNC_KEY_PREFIX come from the build (tests/support/CMakeLists.txt).

int main(int argc, char** argv) {
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], nullptr, 10);
    } else {
      fmt::print(stderr, "usage: standin_service --port PORT\n");
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    fmt::print(stderr, "standin_service: no such port {}\n", port);
    return 2;
  }
  const test_support::StopSignals stop;  // before the service starts its threads

  test_support::StandinWeb web(KORVI_STANDIN_PAGES);
  try {
    test_support::FakeSyncService service(
        web.service_options(static_cast<std::uint16_t>(port), std::string(KORVI_SYNC_KEY_PREFIX) + "standin-device-key"));
    web.attach(service);
    service.set_workspace(1, std::string(test_support::StandinWeb::kWorkspaceName));
    service.set_user(1, std::string(test_support::StandinWeb::kUserName));
    const auto welcome = service.add_folder("Welcome");
    service.add_file("Read me.txt", "Files of the stand-in workspace sync into this folder.\n", welcome);
    service.add_file("Notes.md", "# Notes\n\nEdit me on either side.\n");
    fmt::print("{}\n", service.api_base());
    std::fflush(stdout);
    stop.wait();
  } catch (const std::exception& e) {
    fmt::print(stderr, "standin_service: {}\n", e.what());
    return 1;
  }
  return 0;
}

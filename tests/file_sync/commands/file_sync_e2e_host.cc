// The application on the GTK shell, built for the origin in KORVI_E2E_APP_ORIGIN (a loopback
// stand-in of the service) instead of the built-in one; the end-to-end tests start it as a child
// process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "config/app_config.h"

int main(int argc, char** argv) {
  const char* origin = std::getenv("KORVI_E2E_APP_ORIGIN");
  if (origin == nullptr || *origin == '\0') {
    std::fputs("file_sync_e2e_host: KORVI_E2E_APP_ORIGIN is not set\n", stderr);
    return 2;
  }
  config::BuildSettings settings = config::compiled_build_settings();
  settings.app_origin = origin;
  const int code = app::run_app(settings, std::vector<std::string>(argv, argv + argc));
  std::fflush(nullptr);
  std::_Exit(code);
}

// The program korvi with its service origin taken from the command line, for the end-to-end tests,
// which serve a stand-in of the service on a loopback port only known when they run:
//   korvi_e2e_app --origin=http://127.0.0.1:PORT [ARGUMENT]...
// Everything else is the start-up of the program itself; the arguments after --origin are its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "config/app_config.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto settings = config::compiled_build_settings();
  if (args.size() > 1 && args[1].starts_with("--origin=")) {
    settings.app_origin = args[1].substr(9);
    args.erase(args.begin() + 1);
  }
  const int code = app::run_app(settings, std::move(args));
  std::fflush(nullptr);
  std::_Exit(code);
}

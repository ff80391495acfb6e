#include "app/run_app.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/handle_invoke.h"
#include "app/navigation.h"
#include "app/setup.h"
#include "config/assets.h"
#include "local_files/local_files.h"
#include "platform/http.h"
#include "shell/gtk/gtk_services.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/updater/updater_service.h"

namespace app {

void main_entry(int argc, char** argv) {
  const int code = run_app(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}

int run_app(int argc, char** argv) {
  return run_app(config::compiled_build_settings(), std::vector<std::string>(argv, argv + argc));
}

int run_app(const config::BuildSettings& settings, std::vector<std::string> args) {
  constexpr int kFatal = 101;

  // The TLS layer's defaults for the whole process, before any other thread exists. A provider
  // that is in place already stays; the outcome does not matter.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  platform::http::initialize_curl();

  // The configuration first: the updater's registration below needs its endpoint and key. The
  // order of the registrations themselves is the one start-up wants.
  auto context = config::build_app_context_on_builder_thread(settings, config::embedded_asset_table());
  if (!context) {
    if (context.error().kind == config::ContextBuildError::Kind::kThreadStart) {
      fmt::print(stderr, "[korvi] {}\n", context.error().message);
    } else {
      fmt::print(stderr, "[korvi] the generated configuration failed during its creation: {}\n",
                 context.error().message);
    }
    return kFatal;
  }
  // Read by the command check, the asset lookup and the page API scripts for as long as the process
  // runs.
  const auto* ctx = new config::AppContext(std::move(*context));
  ctx->assets.prepare();

  shell::AppBuilder builder;
  // The single-instance hand-off goes first, so that a later process hands over and ends before
  // any other service starts.
  builder.service(shell::make_single_instance(
      [](shell::App& app, std::vector<std::string> launch_args, std::filesystem::path working_folder) {
        on_second_instance(app, std::move(launch_args), std::move(working_folder));
      }));
  builder.manage(std::make_shared<local_files::LocalFiles>());
  builder.service(shell::gtk::make_notification_service());
  builder.service(shell::gtk::make_open_service());
  builder.service(shell::gtk::make_opener());
  // The read-only facts the page may ask the app module for.
  builder.service(shell::gtk::make_app_module(ctx->config.product_name, ctx->config.version, ctx->config.identifier));
  builder.invoke_handler(handle_invoke);
  builder.setup([home_url = ctx->config.home_url](shell::App& app) { return setup_app(app, home_url); });
  builder.service(shell::make_updater_service(ctx->config));
  builder.on_window_event(on_close_requested);

  builder.identifier(ctx->config.identifier)
      .command_check(shell::check_with_table(ctx->access_table))
      .assets([ctx](std::string_view path) { return ctx->assets.get(path); })
      .global_api_scripts(ctx->global_api_scripts)
      .args(std::move(args));

  auto app = shell::gtk::build(std::move(builder));
  if (!app) {
    fmt::print(stderr, "[korvi] error while building the application: {}\n", app.error());
    return kFatal;
  }
  // Left in place: the threads of file sync, the tray and the updater use it until the process
  // ends.
  shell::App* running = app->release();
  return running->run(on_run_event);
}

}  // namespace app

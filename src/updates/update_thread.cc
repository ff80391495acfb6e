/*
 * Runs update attempts in a loop on a detached thread. Each attempt looks up the updater, checks,
 * downloads and installs, and its result decides whether the loop sleeps or ends, perhaps after a
 * restart. Errors travel up as strings to the loop, which logs them and goes on. The application
 * is held by reference throughout, so it must outlive the thread.
 */
#include "updates/update_thread.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "shell/async.h"
#include "shell/updater.h"

#if __has_include("local_files/local_files.h")
#include "local_files/local_files.h"
#define KORVI_HAVE_LOCAL_FILES 1
#endif

namespace updates {
namespace {

std::expected<std::shared_ptr<shell::Updater>, std::string> get_updater(shell::App& app) {
  auto service = app.service<shell::UpdaterService>();
  if (!service) return std::unexpected(std::string("the updater service is not registered"));
  return service->updater();
}

void log_line(std::string_view text) { fmt::print(stderr, "[updates] {}\n", text); }

// Sleeps `duration` by `clock`; a sleep that ends early (a signal) sleeps on for what is left.
void sleep_whole(platform::Clock& clock, platform::Duration duration) {
  // Fixing the deadline once keeps early wake-ups from stretching the pause: woken after 7,200 of
  // 21,600 seconds, the next pass sleeps 14,400.
  const auto deadline = clock.monotonic_now() + duration;
  for (auto now = clock.monotonic_now(); now < deadline; now = clock.monotonic_now()) {
    clock.sleep_for(deadline - now);
  }
}

}  // namespace

#ifdef KORVI_HAVE_LOCAL_FILES
bool may_restart(shell::App& app) {
  auto local = app.get_state<local_files::LocalFiles>();
  if (!local) return true;
  std::lock_guard lock((*local)->mu);
  return (*local)->token_paths.empty();
}
#endif

std::expected<bool, std::string> check_and_install_update(shell::App& app) {
  auto updater = get_updater(app);
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto update = (*updater)->check();
  if (!update) return std::unexpected(std::move(update.error()));
  // The outer layer carries a failed check; an empty inner one means no update, which is a
  // success.
  if (!*update) return false;
  auto package = (*updater)->download(**update);
  if (!package) return std::unexpected(std::move(package.error()));
  log_line(fmt::format("installing {} (running {})", (*update)->version, (*update)->current_version));
  if (auto installed = (*updater)->install(**update, *package); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return true;
}

void run_update_thread(shell::App& app, platform::Clock& clock,
                       const std::function<bool(shell::App&)>& restart_allowed) {
  for (bool first_attempt = true;; first_attempt = false) {
    auto result = shell::async::block_on([&app] { return check_and_install_update(app); });
    if (!result) {
      log_line(result.error());
    } else if (*result) {
      // A failed or empty first attempt uses up the restart too: an install on the second pass
      // returns without asking restart_allowed.
      if (first_attempt && restart_allowed(app)) {
        auto updater = get_updater(app);
        auto restarted = updater ? (*updater)->restart(app.args()) : std::unexpected(std::move(updater.error()));
        // Only a failed restart comes back; the new version then starts with the next launch.
        if (!restarted) log_line(restarted.error());
      }
      return;
    }
    sleep_whole(clock, kUpdateInterval);
  }
}

void start_update_thread(shell::App& app) {
  try {
    // The catch covers only a failure to create the thread; an exception leaving its body would
    // call std::terminate.
    std::thread([&app] { run_update_thread(app, platform::system_clock()); }).detach();
  } catch (const std::system_error&) {
    fmt::print(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

}  // namespace updates

#include "file_sync/settings/login_item.h"

#include <fmt/core.h>

#include <iostream>
#include <mutex>

#include "file_sync/settings/origins.h"
#include "platform/fs.h"
#include "platform/unicode.h"

#ifndef KORVI_INSTALL_PREFIX
// The build may define its own prefix; a program running from outside it does not count as
// installed and writes no autostart entry.
#define KORVI_INSTALL_PREFIX "/usr/local"
#endif

namespace file_sync {
namespace {

// What the existing item may be before it is taken for ours; a bigger file is rewritten.
constexpr std::size_t kMaxItemBytes = 1 << 16;

// One pass over the input, so the ampersand that begins an entity is never escaped a second time.
// Quotes pass through unchanged, which suits text between tags but not an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Target {
  std::filesystem::path folder;
  std::string file_name;
};

// Only works out the location and creates nothing; no value means the environment gives no base
// folder for this kind.
std::optional<Target> target_for(LoginItemKind kind, const platform::LoginItemEnvironment& env) {
  if (kind == LoginItemKind::kLaunchAgent) {
    auto home = platform::home_dir(env);
    if (!home) return std::nullopt;
    return Target{*home / "Library" / "LaunchAgents", std::string(kLoginItemLabel) + ".plist"};
  }
  auto dir = platform::autostart_dir(env);
  if (!dir) return std::nullopt;
  return Target{*dir, std::string(platform::kAutostartFileName)};
}

// The `accounts` lock ends with this function, before any file work starts. Paused accounts count
// as well, and an empty list gives false, which leads to removal.
bool wanted(SyncShared& shared) {
  auto accounts = shared.accounts.lock();
  for (const Account& account : *accounts) {
    if (same_origin(account.api_base, shared.app_origin)) return true;
  }
  return false;
}

void log_line(std::ostream& log, std::string_view text) {
  log << "[login-item] " << text << '\n';
  log.flush();
}

}  // namespace

// Conversion comes before escaping, so the escaper sees valid UTF-8. The label is inserted as it
// stands and must therefore stay free of &, < and >.
std::string launch_agent_text(std::string_view executable) {
  const std::string path = xml_escape(platform::lossy_utf8(executable));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t\t<string>--background</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLoginItemLabel, path);
}

// "/Applications/X.app/Contents/MacOS/x" passes, while the same bundle under "/Volumes/Disk/" does
// not. The volume test looks only at the start of the path, the translocation test anywhere in it.
bool is_installed_bundle(std::string_view executable) {
  return executable.find(".app/Contents/MacOS/") != std::string_view::npos &&
         !executable.starts_with("/Volumes/") &&
         executable.find("/AppTranslocation/") == std::string_view::npos;
}

void sync_login_item(SyncShared& shared, const platform::LoginItemEnvironment& env,
                     LoginItemKind kind, std::ostream& log) {
  // The worker and the commands may call this at once. Calls share one temporary name, and the
  // item must follow the accounts as the last call read them, so they take turns.
  static std::mutex turn;
  std::lock_guard hold_turn(turn);
  const bool enabled = wanted(shared);
  const auto target = target_for(kind, env);
  if (!target) {
    log_line(log, "no home folder");
    return;
  }
  const std::filesystem::path file = target->folder / target->file_name;

  if (!enabled) {
    auto removed = platform::remove_file(file);
    if (!removed && removed.error().kind != platform::ErrorKind::kNotFound) {
      log_line(log, removed.error().to_string());
    }
    return;
  }

  if (!env.executable) {
    log_line(log, env.executable.error().to_string());
    return;
  }
  const std::string executable = platform::lossy_utf8(*env.executable);
  const bool installed = kind == LoginItemKind::kLaunchAgent
                             ? is_installed_bundle(executable)
                             : platform::is_below_prefix(executable, env.install_prefix);
  if (!installed) return;

  const std::string text = kind == LoginItemKind::kLaunchAgent
                               ? launch_agent_text(executable)
                               : platform::autostart_entry_text(executable, "Korvi");
  if (auto existing = platform::read_file(file, kMaxItemBytes); existing && *existing == text) {
    return;
  }
  if (auto made = platform::create_dir_all(target->folder); !made) {
    log_line(log, made.error().to_string());
    return;
  }
  // The temporary file is created anew (a stale one removed first, a planted link never
  // followed) and renamed over the item, so the session sees the old or the new entry.
  if (auto written = platform::write_file_atomic(file, text, 0666, platform::fixed_temp_name(file));
      !written) {
    log_line(log, written.error().to_string());
  }
}

void sync_login_item(SyncShared& shared) {
  sync_login_item(shared, platform::current_login_item_environment(KORVI_INSTALL_PREFIX),
                  LoginItemKind::kAutostart, std::cerr);
}

}  // namespace file_sync

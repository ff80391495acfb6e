// The login item: while file sync has an account on the application's own service, the program
// starts at login with its window hidden ("--background"). On Linux the item is the desktop's
// autostart entry (platform/login_item.h); the launch-agent property list of the other platform is
// kept here as the same writer with its own text and installed rule.
//
// sync_login_item may run on any thread; concurrent calls take turns on a lock of their own. It
// takes the `accounts` lock of SyncShared itself, only while it decides whether the item is wanted,
// so callers must not hold that lock.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "file_sync/settings/shared.h"
#include "platform/login_item.h"

namespace file_sync {

inline constexpr std::string_view kLoginItemLabel = "com.korvi.chat.login";

// The property list of the launch agent: 17 lines, each ending in a line feed. `executable` is
// made valid UTF-8 and escaped (&, <, >) here.
std::string launch_agent_text(std::string_view executable);

// The bundle rule: inside ".app/Contents/MacOS/", not on "/Volumes/", not translocated.
bool is_installed_bundle(std::string_view executable);

enum class LoginItemKind {
  kAutostart,    // this platform's: $XDG_CONFIG_HOME/autostart/com.korvi.chat.login.desktop
  kLaunchAgent,  // HOME/Library/LaunchAgents/com.korvi.chat.login.plist
};

// Brings the login item in step with the account list: written (only when its text changes) while
// some account's api_base is same_origin with app_origin and the program is installed, removed
// while none is. Every failure goes to `log` as "[login-item] {text}\n"; nothing reaches the
// caller.
void sync_login_item(SyncShared& shared, const platform::LoginItemEnvironment& env,
                     LoginItemKind kind, std::ostream& log);

// The same for this process, this platform's kind and standard error.
void sync_login_item(SyncShared& shared);

}  // namespace file_sync

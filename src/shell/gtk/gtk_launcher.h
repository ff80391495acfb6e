// The launcher badge: the com.canonical.Unity.LauncherEntry "Update" signal on the session bus for
// the application's desktop entry ("application://<identifier>.desktop"). Any thread; failures
// are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace shell::gtk {

// A count other than 0 shows it; 0 or nothing hides the badge.
void send_launcher_badge(std::string_view identifier, std::optional<std::int64_t> count);

}  // namespace shell::gtk

#include "tray/tray.h"

namespace tray {

// Stand-in until the tray lands: no tray icon.
std::expected<void, std::string> setup_tray(shell::App& /*app*/) { return {}; }

}  // namespace tray

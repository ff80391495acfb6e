#include "tray/tray.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "texts/texts.h"
#include "tray/tray_actions.h"
#include "tray/tray_menu.h"
#include "tray/tray_status.h"
#include "tray/tray_thread.h"

namespace tray {

std::expected<void, std::string> setup_tray(shell::App& app) {
  TrayStatus status = compute_tray_status(app);
  auto handles = build_tray_menu(app, status);
  if (!handles) return std::unexpected(handles.error().to_string());
  auto image = app.image_from_png(tray_image_for(status.kind));
  if (!image) return std::unexpected(image.error().to_string());

  shell::TrayIconOptions options;
  options.id = "main";
  options.image = std::move(*image);
  options.icon_as_template = true;
  options.tooltip = "Korvi";
  options.menu = handles->menu;
  options.on_menu = on_tray_menu;
  options.on_icon_event = on_tray_icon_event;
  // Where the panel delivers no click on the icon, its middle click chooses "show" instead, which
  // brings the window forward as a click does.
  options.click_item_id = "show";
  auto icon = app.create_tray_icon(std::move(options));
  if (!icon) return std::unexpected(icon.error().to_string());

  TrayView view{std::move(*handles), std::move(status), std::string(texts::current_language())};
  try {
    std::thread thread([&app, icon = *icon, view = std::move(view)]() mutable {
      pthread_setname_np(pthread_self(), "tray");
      run_tray_status(app, std::move(icon), std::move(view));
    });
    thread.detach();
  } catch (const std::system_error&) {
    // Without the thread the tray keeps its first menu and image.
  }
  return {};
}

}  // namespace tray

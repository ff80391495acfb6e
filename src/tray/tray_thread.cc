/*
 * Compares each new status with what the tray last showed and applies the difference on the main
 * thread. run_tray_status supplies the status and language every second; run_tray_pass updates the
 * view it is given, which the next pass compares against.
 */
#include "tray/tray_thread.h"

#include <chrono>
#include <thread>

#include "texts/texts.h"

namespace tray {

namespace {

// The kept item handles can follow new texts but not items that come or go. The kind is left out,
// since the image is set apart from the menu.
bool same_shape(const TrayStatus& a, const TrayStatus& b) {
  return a.sync_on == b.sync_on && a.all_paused == b.all_paused && a.hold_line.has_value() == b.hold_line.has_value() &&
         a.detail_line.empty() == b.detail_line.empty();
}

}  // namespace

void run_tray_pass(shell::App& app, shell::TrayIcon& tray, TrayView& view, const TrayStatus& next,
                   const std::string& language) {
  if (next == view.last && language == view.last_language) return;
  // The lambda borrows locals and `view` by reference, which is sound because this call returns
  // only after it has run.
  app.post_and_wait([&] {
    if (next.kind != view.last.kind) {
      if (auto image = app.image_from_png(tray_image_for(next.kind))) {
        (void)tray.set_image(*image);
        (void)tray.set_icon_as_template(true);
      }
    }
    if (same_shape(next, view.last) && language == view.last_language) {
      if (view.handles.status_item) (void)view.handles.status_item->set_text(next.status_line);
      if (view.handles.detail_item) (void)view.handles.detail_item->set_text(next.detail_line);
      if (view.handles.hold_item && next.hold_line) (void)view.handles.hold_item->set_text(*next.hold_line);
      return;
    }
    auto built = build_tray_menu(app, next);
    if (!built) return;
    (void)tray.set_menu(built->menu);
    view.handles = std::move(*built);
  });
  view.last = next;
  view.last_language = language;
}

void run_tray_status(shell::App& app, std::shared_ptr<shell::TrayIcon> tray, TrayView view) {
  while (true) {
    // sleep_for sleeps on after an interruption for the time that is left.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    TrayStatus next = compute_tray_status(app);
    std::string language(texts::current_language());
    run_tray_pass(app, *tray, view, next, language);
  }
}

}  // namespace tray

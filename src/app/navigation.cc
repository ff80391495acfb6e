#include "app/navigation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "local_files/local_files.h"
#include "shell/services.h"
#include "tray/tray_actions.h"

namespace app {
namespace {

constexpr std::array<std::string_view, 9> kDeviceLinkSchemes = {
    "tel", "sms", "geo", "maps", "smsto", "mailto", "whatsapp", "facetime", "facetime-audio"};

// Exact origins: a sibling host is another site here.
bool is_origin(std::string_view origin, std::string_view app_origin) {
  auto a = platform::url::parse(origin);
  auto b = platform::url::parse(app_origin);
  if (!a || !b) return false;
  const std::string serialized = a->origin().serialize();
  return serialized != "null" && serialized == b->origin().serialize();
}

bool from_app_frames(const shell::NavigationSource& source, std::string_view app_origin) {
  // A page of another site in the main frame (the service's page went away, or an embedded page
  // took the window over) is as foreign as an embedded one, and a redirect may end the load of any
  // frame, one that is on no list yet among them: such a link opens only after the user's click.
  const bool main_frame_of_app = is_origin(source.main_frame_url, app_origin);
  if (source.frame_known && !source.main_frame) return !source.redirect && is_origin(source.frame_origin, app_origin);
  // A click in the main frame opens the link as a browser would, so the page's own links keep
  // working beside an embedded page (a click inside that page is no such gesture).
  if (source.user_gesture) return true;
  if (!main_frame_of_app || source.redirect) return false;
  // Any frame may have asked. A frame of another site cannot open links on its own while the user
  // does nothing.
  if (source.frame_known) return true;
  return std::all_of(source.subframe_origins.begin(), source.subframe_origins.end(),
                     [&](const std::string& origin) { return is_origin(origin, app_origin); });
}

}  // namespace

bool is_device_link_scheme(std::string_view scheme) {
  for (std::string_view known : kDeviceLinkSchemes) {
    if (scheme == known) return true;
  }
  return false;
}

bool on_navigation(shell::App& app, const platform::url::Url& url, const shell::NavigationSource& source,
                   std::string_view app_origin) {
  if (url.scheme.empty() || !is_device_link_scheme(url.scheme)) return true;
  if (!from_app_frames(source, app_origin)) {
    std::fputs("[korvi] could not open a device link: it comes from a frame of another origin\n", stderr);
    return false;
  }
  try {
    std::thread([&app, link = url.href()] { open_device_link(app, link); }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return false;
}

void open_device_link(shell::App& app, const std::string& link) {
  auto opener = app.service<shell::Opener>();
  std::expected<void, std::string> opened = std::unexpected(std::string("no opener"));
  if (opener) opened = opener->open(link);
  if (!opened) std::fputs(fmt::format("[korvi] could not open a device link: {}\n", opened.error()).c_str(), stderr);
}

void on_second_instance(shell::App& app, std::vector<std::string> args, std::filesystem::path working_folder) {
  for (const std::string& arg : args) {
    if (arg == "--background") return;
  }
  if (!args.empty()) args.erase(args.begin());
  if (!args.empty()) {
    // The later launch's relative paths mean its own working folder, not this instance's; when it
    // could not tell its folder (started in one that was deleted), they name nothing we can find.
    const bool folder_known = working_folder.is_absolute();
    std::vector<std::filesystem::path> paths;
    paths.reserve(args.size());
    std::size_t dropped = 0;
    for (const std::string& arg : args) {
      std::filesystem::path path(arg);
      if (path.is_relative()) {
        if (!folder_known) {
          ++dropped;
          continue;
        }
        path = working_folder / path;
      }
      paths.push_back(std::move(path));
    }
    if (dropped > 0) {
      std::fputs(fmt::format("[local-files] {} relative path(s) left out: the later launch's working folder is "
                             "unknown\n",
                             dropped)
                     .c_str(),
                 stderr);
    }
    local_files::open_local_documents(app, paths);
    return;
  }
  app.post([&app] { tray::show_main_window(app); });
}

}  // namespace app

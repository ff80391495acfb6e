// The shell on GTK 3 and WebKitGTK: one GtkWindow with one WebKitWebView per window label, page
// scripts through the web view's user content manager, the command channel as the custom request
// scheme "korvi-ipc" and the shell's own local origin as the scheme "korvi-app" (host "localhost"),
// which serves the embedded assets.
//
// The thread that calls `build` becomes the main thread: it must be the thread that later calls
// App::run, and GTK must not be used from any other thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace shell::gtk {

// The scheme of the command channel and of the shell's own pages.
inline constexpr char kCommandScheme[] = "korvi-ipc";
inline constexpr char kLocalScheme[] = "korvi-app";

struct GtkOptions {
  // A call whose body is larger is dropped, with a line on standard error, before it is read whole.
  std::size_t max_call_body = std::size_t{256} << 20;
  // The bodies of all calls not yet answered hold at most this much together; a call whose body
  // would go over it is answered with an error, and the rest of its body is not read.
  std::size_t max_bytes_in_flight = std::size_t{512} << 20;
};

// Opens the display and builds the application: starts the registered services in order and sets
// up the schemes. Fails when there is no display or a service fails to start.
std::expected<std::unique_ptr<App>, std::string> build(AppBuilder builder, GtkOptions options = {});

}  // namespace shell::gtk

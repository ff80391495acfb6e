// What reaches window "main" from outside the page's own navigation: the navigation filter, which
// hands phone, messaging, mail and map links to the system, and the hand-off of a later launch of
// the application.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "shell/shell.h"

namespace app {

// Whether `scheme` (already lower case) is one of the nine schemes of links that the system's
// applications open: tel, sms, geo, maps, smsto, mailto, whatsapp, facetime, facetime-audio.
bool is_device_link_scheme(std::string_view scheme);

// The navigation filter of window "main", whose pages belong to `app_origin`. Main thread. A
// device link is not loaded: when it comes from the main frame or a frame of `app_origin`, it is
// opened by open_device_link on a detached thread of its own, so the decision never waits for the
// opener; from any other frame (or when the engine cannot tell and a frame of another origin is in
// the page) it is refused with one line on standard error, so an embedded page of someone else's
// never starts the system's mail or phone applications. A link reached by a redirect, or asked
// for while the main frame shows a page of another origin, counts as another origin's and opens
// only right after the user's click in the main frame. Everything else loads.
bool on_navigation(shell::App& app, const platform::url::Url& url, const shell::NavigationSource& source,
                   std::string_view app_origin);

// Asks the opener to open `link` with the system's application for it; when it cannot be started,
// one line on standard error. Any thread.
void open_device_link(shell::App& app, const std::string& link);

// A later launch, handed over with its arguments (program path first) and working folder. Called
// on a worker thread of the async run time. "--background" anywhere: nothing happens. Documents
// named on the command line go to open_local_documents (relative ones taken from the later
// launch's working folder, and left out with one line on standard error when that folder is
// unknown: empty or not absolute); with no argument, window "main" comes to the front.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::filesystem::path working_folder);

}  // namespace app

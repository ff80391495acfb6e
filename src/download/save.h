// Saving files that the page hands over into the Downloads folder, then presenting them as a
// finished web-view download is presented (download/download.h).
//
// save_downloaded_bytes gets the bytes from the page; office_download fetches an export of the
// online document editor itself. Neither ever replaces an existing file or writes through a link:
// the file is created exclusively under a free name, and a name taken meanwhile moves on to the
// next. Calls share only the list of office downloads in flight, which the program's end clears;
// several may run at once on any threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/url.h"
#include "shell/shell.h"

namespace download {

// Saves `bytes` under the free name for `filename` in the download folder and presents the file.
// The error is the system's text for the failed write.
std::expected<void, std::string> save_downloaded_bytes(shell::App& app, std::string_view filename,
                                                       std::span<const std::uint8_t> bytes);

// Whether the URL is an export of the online document editor: http or https, with "/cool/" and
// "/download/" somewhere in its path.
bool is_office_download(const platform::url::Url& url);

// The message of an answer with an error status (400 to 599): "HTTP status client error (404 Not
// Found) for url (...)", "HTTP status server error (...)"; none for any other status.
std::optional<std::string> status_error(std::uint16_t status, std::string_view url);

// Fetches the export at `url` with `client` (following redirects to http and https only, without
// cookies or credentials of the page) and saves its body under the free name for `filename`, then
// presents it. The body is streamed into a hidden temporary file in the download folder that gets
// its name only once it is complete, so a failed transfer leaves no file. Blocks; run it as a task.
std::expected<void, std::string> office_download(shell::App& app, std::string_view url, std::string_view filename,
                                                 platform::http::Client& client);

// Ends the office downloads in flight as the program ends: the hidden file each one is arriving in
// is removed now, none makes a file or gives one its name from here on, and each transfer gives up
// at its next bytes. Waits for no transfer, so a server that sends nothing cannot hold up the end;
// a transfer that was already given its name stays a whole file. For the program's way out, once
// its event loop has ended; any thread.
void end_office_downloads();

// How many office downloads transfer at once; the others wait their turn. A server that sends a
// byte now and then holds each of them for as long as it likes, so they keep to a lane of their own
// that leaves the async run time's other workers to everything else.
inline constexpr std::size_t kOfficeDownloadsAtOnce = 4;

// How long an office download waits on a connection that sends nothing at all before it gives up.
inline constexpr std::chrono::seconds kOfficeStallTimeout{5 * 60};

// The settings of that client: no time limit on a transfer that moves (the connect limit is the
// longest libcurl takes, since it reads zero as its built-in five minutes), but a connection that
// has received nothing for kOfficeStallTimeout, whether it is still being made (a handshake never
// answered) or already carries the request, is given up, so a silent server cannot hold a worker
// and its descriptors for good; and no user agent of ours.
platform::http::ClientSettings office_client_settings();

// The client office_download uses: the settings above, no cookies, no headers of its own.
std::shared_ptr<platform::http::Client> make_office_client();

}  // namespace download

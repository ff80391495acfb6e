// Which service a URL belongs to. An account's `api_base` is compared with the application's
// origin or a page's origin by these functions, and names the account's service in the token key
// and the state file's name. Pure functions over the WHATWG URL parser; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace file_sync {

// True when both texts parse, have the same scheme and port (the scheme's known default when none
// is written), both have a host, and the hosts are equal, or both have at least three
// dot-separated labels and are equal after the first label (sibling hosts under one parent).
bool same_origin(std::string_view a, std::string_view b);

// The ASCII serialization of the URL's origin ("https://host", "http://host:8080", "null"); a
// blob URL has the origin of the URL in its path, whatever its scheme. None when the text does
// not parse.
std::optional<std::string> url_origin(std::string_view text);

// The URL's host, with ":" and the port when a non-default port is written; the text itself when
// it does not parse or has no host.
std::string normalized_api_base(std::string_view api_base);

}  // namespace file_sync

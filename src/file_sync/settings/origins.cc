#include "file_sync/settings/origins.h"

#include <cstdint>

#include "platform/url.h"

namespace file_sync {
namespace {

// The URL parser knows the default ports of the special schemes; "file" has none, and sibling
// matching only ever compares the explicit or known-default port.
std::optional<std::uint16_t> effective_port(const platform::url::Url& url) {
  if (url.port) return url.port;
  return platform::url::default_port(url.scheme);
}

// The text after the first "." when the host has at least three labels (empty labels count).
std::optional<std::string_view> parent_of(std::string_view host) {
  const auto first = host.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  if (host.find('.', first + 1) == std::string_view::npos) return std::nullopt;
  return host.substr(first + 1);
}

// An empty host ("file:///x") counts as none: there is no service to name.
bool has_host(const platform::url::Url& url) {
  return url.host && url.host->kind != platform::url::HostKind::kEmpty;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = platform::url::parse(a);
  auto ub = platform::url::parse(b);
  if (!ua || !ub) return false;
  if (ua->scheme != ub->scheme) return false;
  if (effective_port(*ua) != effective_port(*ub)) return false;
  if (!has_host(*ua) || !has_host(*ub)) return false;
  const std::string& ha = ua->host->text;
  const std::string& hb = ub->host->text;
  if (ha == hb) return true;
  const auto pa = parent_of(ha);
  const auto pb = parent_of(hb);
  return pa && pb && *pa == *pb;
}

std::optional<std::string> url_origin(std::string_view text) {
  auto url = platform::url::parse(text);
  if (!url) return std::nullopt;
  // A blob URL has the origin of the URL in its path, whatever that URL's scheme (the parser's
  // own rule keeps only http and https there). One level is enough for any real URL and keeps a
  // long chain of "blob:" prefixes from being parsed again and again.
  if (url->scheme == "blob") {
    auto inner = platform::url::parse(url->pathname());
    if (!inner) return "null";
    return inner->origin().serialize();
  }
  return url->origin().serialize();
}

std::string normalized_api_base(std::string_view api_base) {
  auto url = platform::url::parse(api_base);
  if (!url || !has_host(*url)) return std::string(api_base);
  if (url->port) return url->host->text + ":" + std::to_string(*url->port);
  return url->host->text;
}

}  // namespace file_sync

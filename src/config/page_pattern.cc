#include "config/access.h"

#include <fmt/format.h>

#include "platform/url.h"

namespace config {
namespace {

constexpr std::string_view kAnyPath = "/*";

bool has_wildcard_syntax(std::string_view text) {
  // Pattern syntax that our matcher would otherwise take for literal text.
  return text.find_first_of("*:()?{}+\\[]") != std::string_view::npos;
}

}  // namespace

std::expected<PagePattern, std::string> PagePattern::compile(std::string_view source) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("unsupported page pattern \"{}\": {}", source, why));
  };
  if (!source.ends_with(kAnyPath)) return fail("only an origin followed by \"/*\" is supported");
  std::string_view origin = source.substr(0, source.size() - kAnyPath.size());
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return fail("no scheme");
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.empty()) return fail("no host");
  if (has_wildcard_syntax(origin.substr(0, scheme_end))) return fail("pattern syntax in the scheme");
  // A port is the only ":" allowed after the host. An IPv6 literal ("[::1]") holds colons of its
  // own, but nothing else than hex digits, dots and colons between its brackets.
  std::string_view host_part = authority.substr(0, authority.rfind(':'));
  // For "[::1]:80" the bracket closes at index 4, "::1" passes the character check and ":80"
  // remains as the port. host_part is emptied because colons and brackets would otherwise count as
  // pattern syntax further down.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos ||
        authority.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return fail("not an IPv6 literal");
    }
    host_part = {};
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || has_wildcard_syntax(after.substr(1)))) {
      return fail("pattern syntax after the host");
    }
  }
  // "/" and "@" are looked for in the whole authority, since host_part ends at the last colon: for
  // "user:pw@host" it is only "user".
  if (has_wildcard_syntax(host_part) || authority.find_first_of("/@") != std::string_view::npos) {
    return fail("pattern syntax or credentials in the host");
  }
  auto parsed = platform::url::parse(fmt::format("{}/", origin));
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->host || parsed->host->text.empty() || parsed->has_credentials() || parsed->query ||
      parsed->fragment || parsed->pathname() != "/") {
    return fail("not an origin");
  }
  PagePattern pattern;
  pattern.source_ = std::string(source);
  pattern.scheme_ = parsed->scheme;
  pattern.host_ = parsed->host->text;
  pattern.port_ = parsed->port;
  return pattern;
}

bool PagePattern::matches(std::string_view url) const {
  auto parsed = platform::url::parse(url);
  if (!parsed || !parsed->host) return false;
  return parsed->scheme == scheme_ && parsed->host->text == host_ && parsed->port == port_;
}

}  // namespace config

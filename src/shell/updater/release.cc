/*
 * Turns an endpoint's JSON answer into a ReleaseDocument and ranks versions for the update check.
 * parse_release_document accepts a body only when its shape, its version and its URL all hold; the
 * URL test is secure_update_url, which the updater also applies to each address it requests.
 * version_precedence splits pre-release texts into identifiers and ranks them pair by pair.
 * Nothing here keeps state between calls.
 */
#include "shell/updater/release.h"

#include <algorithm>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"

namespace shell::updater {

// The quoted names are the endpoint's JSON keys, so they must stay as they are even if a member is
// renamed.
constexpr auto json_record(platform::json::Tag<ReleaseDocument>) {
  namespace json = platform::json;
  return json::record<ReleaseDocument>("ReleaseDocument", json::required("version", &ReleaseDocument::version),
                                       json::required("url", &ReleaseDocument::url),
                                       json::required("signature", &ReleaseDocument::signature),
                                       json::defaulted("notes", &ReleaseDocument::notes),
                                       json::defaulted("pub_date", &ReleaseDocument::pub_date));
}

namespace {

// Splits at each dot and returns views into the caller's text, which must outlive them. "beta.11"
// gives "beta" and "11"; empty text gives no parts.
std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  while (true) {
    std::size_t dot = text.find('.');
    // Without a further dot, `dot` is npos and substr takes all that remains, so the last part is
    // kept before the return.
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool numeric(std::string_view identifier) {
  return !identifier.empty() &&
         std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers compare by value whatever their length: without leading zeros (the parser
// refuses them) the shorter one is the smaller, and equal lengths compare digit by digit.
std::strong_ordering identifier_precedence(std::string_view a, std::string_view b) {
  const bool na = numeric(a);
  const bool nb = numeric(b);
  if (na && nb) {
    // "9" against "10": length 1 against 2 decides, where a plain text comparison would put "10"
    // first. No conversion to an integer means no overflow on long digit runs.
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return a.compare(b) <=> 0;
  }
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// Text that does not parse as a URL is refused like a wrong scheme.
bool secure_update_url(std::string_view url) {
  auto parsed = platform::url::parse(url);
  if (!parsed) return false;
  return parsed->scheme == "https" || (parsed->scheme == "http" && config::is_loopback_host(parsed->hostname()));
}

std::expected<ReleaseDocument, std::string> parse_release_document(std::string_view body) {
  auto value = platform::json::parse(body);
  if (!value) return std::unexpected("the update document is not JSON: " + value.error().to_string());
  if (!value->is_object()) return std::unexpected(std::string("the update document is not a JSON object"));
  auto document = platform::json::read<ReleaseDocument>(*value);
  if (!document) return std::unexpected("the update document is invalid: " + document.error().to_string());
  // The parsed version is dropped and the document keeps the text, so a caller that compares
  // versions parses it again.
  if (auto version = config::parse_semantic_version(document->version); !version) {
    return std::unexpected("the update document's version is invalid: " + version.error());
  }
  if (!secure_update_url(document->url)) {
    return std::unexpected(
        std::string("the update document's url is not an https URL (plain http only for a loopback host)"));
  }
  return std::move(*document);
}

// Example: 1.0.0-beta.2 against 1.0.0-beta.11 ties on the numbers and on "beta", then 2 is below
// 11, so the result is less.
std::strong_ordering version_precedence(const config::SemanticVersion& a, const config::SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When both are empty the two bools are equal, so the versions rank as equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above every pre-release of it.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  auto left = identifiers(a.pre_release);
  auto right = identifiers(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto c = identifier_precedence(left[i], right[i]); c != 0) return c;
  }
  // All shared identifiers tied: "alpha" (1 part) ranks below "alpha.1" (2 parts).
  return left.size() <=> right.size();
}

// Names what the program was compiled for, not the machine: a 32-bit x86 build on a 64-bit system
// still asks for linux-i686.
std::string_view platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::string endpoint_for_target(std::string_view endpoint, std::string_view target) {
  constexpr std::string_view kPlaceholder = "{{target}}";
  std::string out;
  while (true) {
    std::size_t at = endpoint.find(kPlaceholder);
    out += endpoint.substr(0, at);
    if (at == std::string_view::npos) return out;
    // The inserted target goes straight to `out` and is not searched again, so the loop ends
    // whatever `target` contains.
    out += target;
    endpoint.remove_prefix(at + kPlaceholder.size());
  }
}

}  // namespace shell::updater

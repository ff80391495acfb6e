// What the updater reads from its endpoint, and how it compares versions. Pure functions, safe on
// any thread.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace shell::updater {

// The endpoint's answer for an available release (status 200):
// {"version": text, "url": text, "signature": text, "notes": optional text, "pub_date": optional text}.
struct ReleaseDocument {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Whether the updater may fetch `url`: an https URL, or an http URL whose host is a loopback host
// (config::is_loopback_host), which tests and development builds serve from. Nothing else is
// trusted to carry release documents or packages, redirects included.
bool secure_update_url(std::string_view url);

// The document in `body`; the error says what was wrong with it (not JSON, not an object, a missing
// or mistyped member, a version that is not a semantic version, a URL that secure_update_url
// refuses).
std::expected<ReleaseDocument, std::string> parse_release_document(std::string_view body);

// Semantic Versioning 2.0.0 precedence: numbers compared numerically, a pre-release below its
// release, pre-release identifiers compared one by one (numeric ones numerically and below
// alphanumeric ones, which compare in ASCII order; a longer list wins when all before are equal).
// Build metadata is ignored.
std::strong_ordering version_precedence(const config::SemanticVersion& a, const config::SemanticVersion& b);

// This build's platform target: "linux-x86_64", "linux-aarch64", ...
std::string_view platform_target();

// `endpoint` with every "{{target}}" replaced by `target`.
std::string endpoint_for_target(std::string_view endpoint, std::string_view target);

}  // namespace shell::updater

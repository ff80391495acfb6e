// The built-in configuration: everything about the application that is fixed when it is built,
// gathered at start into one AppContext. Every address of the service derives from one build
// setting, app_origin (CMake cache variable KORVI_APP_ORIGIN); the updater's public key is the build
// setting KORVI_UPDATER_PUBKEY. Nothing at run time changes any of it.
//
// The start-up builds the context once, on a thread of its own with an 8 MiB stack
// (build_app_context_on_builder_thread), before any window exists; afterwards it is read-only and
// may be shared by every thread without a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/access.h"
#include "config/assets.h"
#include "config/capability.h"
#include "config/permissions.h"

namespace config {

// The values the build fixes. compiled_build_settings() gives the ones this program was built with;
// tests and local runs may build a context for another origin, such as "http://127.0.0.1:8080".
struct BuildSettings {
  std::string app_origin;          // an origin: scheme, host and optional port, no path
  std::string updater_public_key;  // Base64 of a two-line minisign public-key file, or empty
};
BuildSettings compiled_build_settings();

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without "-"; empty when there is none
  std::string build;        // without "+"; empty when there is none

  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};
// Whether `host` (a URL's host serialization) is one of the loopback hosts that development builds
// and tests use: "127.0.0.1", "[::1]" or "localhost". Only these may be reached over plain http.
bool is_loopback_host(std::string_view host);

// Semantic Versioning 2.0.0 text, e.g. "1.1.3" or "2.0.0-rc.1+abc"; the error names the fault.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The updater service's section of the plugin settings.
struct UpdaterSettings {
  // app_origin + "/downloads/desktop-update-{{target}}.json"; the updater puts its name for the
  // operating system in place of "{{target}}".
  std::vector<std::string> endpoints;
  std::string pubkey;  // empty: no key was built in, so no update package verifies
};

struct PluginSettings {
  UpdaterSettings updater;  // key "updater"
};

// How the application is packaged; the running program reads none of it.
struct PackagingValues {
  std::vector<std::string> icon_files;
  std::string rpm_release;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
  std::pair<int, int> dmg_window_size;
  std::pair<int, int> dmg_app_position;
  std::pair<int, int> dmg_applications_link_position;
  std::vector<std::string> entitlements;  // each set to true
};

struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string app_origin;
  std::string home_url;  // app_origin + "/home"
  std::string dev_url;   // the text of home_url
  std::string frontend_dist;
  std::vector<std::string> window_list;  // empty: the shell creates no window from the configuration
  std::optional<std::string> csp;        // none
  bool global_page_api = true;
  PluginSettings plugin_settings;
  PackagingValues packaging;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA pixels, rows from the top, pointing at constant data of the program.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// One of the shell's page API scripts: the service it belongs to ("core" for the page API object
// itself) and its text, constant data of the program.
struct GlobalApiScript {
  std::string service;
  std::string_view source;

  bool operator==(const GlobalApiScript&) const = default;
};

// The shell's page API scripts in the order pages get them: the core first, then those of the
// notification, opener, shell and updater services that have one (the updater has none).
std::vector<GlobalApiScript> shell_global_api_scripts();

struct AppContext {
  BuiltInConfig config;
  PackageInfo package_info;
  Image default_window_icon;
  AssetTable assets;
  Manifests manifests;  // the application's own under kAppManifestKey, and the shell's fourteen
  CommandAccessTable access_table;
  // The shell's own page API scripts, in the order the shell puts them into every frame of every
  // page: exactly these, and nothing else of the shell's.
  std::vector<GlobalApiScript> global_api_scripts;
};

// The built-in configuration for `settings`. Fails with a diagnostic that carries the parse error
// when a fixed text does not parse (the origin, dev_url, the version, the key, a pattern).
std::expected<BuiltInConfig, std::string> build_builtin_config(const BuildSettings& settings);

// The whole context. Fails as build_builtin_config does.
std::expected<AppContext, std::string> build_app_context(const BuildSettings& settings, AssetTable assets);

struct ContextBuildError {
  enum class Kind {
    kThreadStart,  // message: "unable to create thread with 8MiB stack"
    kInvalid,      // message: the diagnostic of build_app_context
  };
  Kind kind = Kind::kInvalid;
  std::string message;
};

// build_app_context(compiled_build_settings(), assets) on a thread with an 8 MiB stack, waited
// for at once. The start-up reports a failure on standard error and ends with exit status 101.
std::expected<AppContext, ContextBuildError> build_app_context_on_builder_thread(AssetTable assets);

// The same, with the given settings.
std::expected<AppContext, ContextBuildError> build_app_context_on_builder_thread(const BuildSettings& settings,
                                                                                 AssetTable assets);

}  // namespace config

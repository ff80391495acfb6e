#include "config/app_config.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "config/embedded.h"
#include "platform/crypto.h"
#include "platform/url.h"

#ifndef KORVI_APP_ORIGIN
// Used when the build defines no origin of its own. It goes through check_origin like any other,
// so a trailing "/" here would make every context build fail.
#define KORVI_APP_ORIGIN "https://korvi.chat"
#endif
#ifndef KORVI_UPDATER_PUBKEY
#define KORVI_UPDATER_PUBKEY ""
#endif

namespace config {
namespace {

constexpr std::string_view kProductName = "Korvi";
constexpr std::string_view kVersion = "1.1.3";
constexpr std::string_view kIdentifier = "com.korvi.chat";
// 8 * 2^20 = 8388608 bytes. The thread error message below spells out 8MiB by hand, so change the
// two together.
constexpr std::size_t kBuilderStackSize = 8u << 20;
constexpr std::uint32_t kIconSide = 32;

PackagingValues packaging_values() {
  PackagingValues values;
  values.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  values.rpm_release = "1";
  values.minimum_macos_version = "10.13";
  values.minimum_ios_version = "15.0";
  // The two icon positions share the second number, 170, and their first numbers, 180 and 480, lie
  // 150 either side of 330, half of the window's 660. Change them together to keep the layout
  // symmetrical.
  values.dmg_window_size = {660, 400};
  values.dmg_app_position = {180, 170};
  values.dmg_applications_link_position = {480, 170};
  values.entitlements = {
      "com.apple.security.cs.allow-jit",
      "com.apple.security.cs.allow-unsigned-executable-memory",
      "com.apple.security.cs.disable-library-validation",
      "com.apple.security.network.client",
      "com.apple.security.network.server",
      "com.apple.security.device.camera",
      "com.apple.security.device.audio-input",
  };
  return values;
}

}  // namespace

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

namespace {

// The origin setting must be exactly an origin's serialization: every address is formed by
// appending a path to it, so a path, a trailing "/" or credentials would corrupt them all. The
// service is reached over https on its default port; plain http and an explicit port are only for
// a loopback host, which development builds and tests point at. The configure step makes the
// same check (cmake/app_origin.cmake).
std::expected<void, std::string> check_origin(std::string_view origin) {
  auto parsed = platform::url::parse(origin);
  if (!parsed) return std::unexpected(fmt::format("app_origin \"{}\": {}", origin, parsed.error().message));
  if ((parsed->scheme != "https" && parsed->scheme != "http") || parsed->origin().serialize() != origin) {
    return std::unexpected(fmt::format("app_origin \"{}\" is not an http(s) origin (scheme, host, port)", origin));
  }
  if (!is_loopback_host(parsed->hostname()) && (parsed->scheme != "https" || parsed->port)) {
    return std::unexpected(fmt::format(
        "app_origin \"{}\": only a loopback host (127.0.0.1, [::1], localhost) may use http or an explicit port",
        origin));
  }
  return {};
}

// The key is the Base64 text (152 characters) of a minisign public-key file: a comment line and
// the key line, each ended by a line feed; the key line is the Base64 of "Ed", the 8-byte key id
// and the 32-byte public key. The updater checks the key itself; this only keeps a mangled build
// setting from reaching it.
std::expected<void, std::string> check_public_key(std::string_view key) {
  constexpr std::size_t kKeyTextSize = 152;
  constexpr std::size_t kKeyBytes = 2 + 8 + 32;
  // No key is a valid setting; the empty text is passed on to the updater settings as it is.
  if (key.empty()) return {};
  if (key.size() != kKeyTextSize) {
    return std::unexpected(
        fmt::format("updater public key has {} characters, not the {} of a minisign public key", key.size(),
                    kKeyTextSize));
  }
  auto decoded = platform::base64_decode(key);
  if (!decoded) return std::unexpected("updater public key is not Base64: " + decoded.error().to_string());
  auto first_end = decoded->find('\n');
  // With exactly two line feeds, one of them last, first_end is sure to be a real position and the
  // key line is what lies between them. A first_end of 0 would mean an empty comment line.
  if (std::count(decoded->begin(), decoded->end(), '\n') != 2 || !decoded->ends_with('\n') || first_end == 0) {
    return std::unexpected(std::string("updater public key is not a two-line minisign public-key file"));
  }
  auto key_line = std::string_view(*decoded).substr(first_end + 1);
  // The view still holds at least the closing line feed, so there is always a character to remove.
  // It points into decoded, which must outlive it.
  key_line.remove_suffix(1);
  auto key_bytes = platform::base64_decode(key_line);
  // The 42 bytes make 56 Base64 characters. The size is tested on the decoded bytes, so a key line
  // that decodes but is too short or too long is refused as well.
  if (!key_bytes || key_bytes->size() != kKeyBytes || !key_bytes->starts_with("Ed")) {
    return std::unexpected(std::string("updater public key does not hold an Ed25519 minisign key"));
  }
  return {};
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // "0" passes, while "01" and an empty text do not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // As the text is all digits by now, what can still fail is the range: 18446744073709551616, one
  // above the largest 64-bit value, gives an error code instead of wrapping round.
  return ec == std::errc{} && end == text.data() + text.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release without leading zeros.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool digit = c >= '0' && c <= '9';
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!digit && !alpha) return false;
      numeric = numeric && digit;
    }
    if (pre_release && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the text's size; substr then gives an empty part, so
    // "rc." is refused on the next round.
    start = dot + 1;
  }
}

// Carries the input to the builder thread and the result back. The pointers refer to objects of
// the waiting function, which stay alive because it joins the thread before it returns.
struct BuilderJob {
  const BuildSettings* settings;
  AssetTable* assets;
  std::optional<std::expected<AppContext, std::string>> result;
};

void* run_builder(void* arg) {
  auto* job = static_cast<BuilderJob*>(arg);
  job->result.emplace(build_app_context(*job->settings, std::move(*job->assets)));
  return nullptr;
}

}  // namespace

std::vector<GlobalApiScript> shell_global_api_scripts() {
  static constexpr std::string_view kOrder[] = {"core", "notification", "opener", "shell", "updater"};
  std::vector<GlobalApiScript> scripts;
  // The outer loop runs over the services, so the result follows kOrder however the embedded files
  // are arranged. A service without a file adds nothing, and a file whose path is not in kOrder is
  // left out.
  for (std::string_view service : kOrder) {
    for (const auto& file : embedded_page_api_scripts()) {
      if (file.path != service) continue;
      scripts.push_back(GlobalApiScript{std::string(service),
                                        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size())});
    }
  }
  return scripts;
}

BuildSettings compiled_build_settings() { return BuildSettings{KORVI_APP_ORIGIN, KORVI_UPDATER_PUBKEY}; }

std::string SemanticVersion::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid semantic version \"{}\": {}", text, why));
  };
  SemanticVersion version;
  std::string_view rest = text;
  // The build part is cut off first because it may itself contain "-": in "1.0.0+a-b" the dash
  // belongs to the build metadata and must not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return fail("bad build metadata");
    rest = rest.substr(0, plus);
  }
  // The first dash splits, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return fail("bad pre-release");
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("expected major.minor.patch");
    if (!parse_number(rest.substr(0, dot), *fields[i])) return fail("bad number");
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return version;
}

std::expected<BuiltInConfig, std::string> build_builtin_config(const BuildSettings& settings) {
  // Both checks come before any address is formed, since the lines below simply append text to the
  // origin.
  if (auto ok = check_origin(settings.app_origin); !ok) return std::unexpected(ok.error());
  if (auto ok = check_public_key(settings.updater_public_key); !ok) return std::unexpected(ok.error());
  BuiltInConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.app_origin = settings.app_origin;
  config.home_url = settings.app_origin + "/home";
  config.dev_url = config.home_url;
  if (auto dev = platform::url::parse(config.dev_url); !dev) {
    return std::unexpected(fmt::format("dev_url \"{}\": {}", config.dev_url, dev.error().message));
  }
  config.frontend_dist = "../src";
  config.global_page_api = true;
  // Plain concatenation keeps both pairs of braces; fmt::format would reduce "{{target}}" to
  // "{target}", and the updater's placeholder would be lost.
  config.plugin_settings.updater.endpoints = {settings.app_origin + "/downloads/desktop-update-{{target}}.json"};
  config.plugin_settings.updater.pubkey = settings.updater_public_key;
  config.packaging = packaging_values();
  return config;
}

// Besides the configuration's own errors, this fails on a bad access table, a wrong icon or a
// missing core script. It takes the assets by value, so a caller can move its table in.
std::expected<AppContext, std::string> build_app_context(const BuildSettings& settings, AssetTable assets) {
  auto config = build_builtin_config(settings);
  if (!config) return std::unexpected(config.error());
  auto version = parse_semantic_version(config->version);
  if (!version) return std::unexpected(version.error());
  auto table = build_command_access_table(config->app_origin);
  if (!table) return std::unexpected(table.error());

  auto icons = embedded_icons();
  // The count is tested first so that icons[0] exists. The pixels must fill 32 * 32 * 4 = 4096
  // bytes, because the Image below states that width and height without looking at the data again.
  if (icons.size() != 1 || icons[0].bytes.size() != std::size_t{kIconSide} * kIconSide * 4) {
    return std::unexpected(std::string("default window icon is not 32 x 32 RGBA"));
  }

  AppContext context;
  // Copies the name out of config, so it must stay ahead of the move on the next line, which
  // leaves the source's strings unspecified.
  context.package_info = PackageInfo{config->product_name, *version, "Korvi", "Korvi Desktop App", "korvi-chat"};
  context.config = std::move(*config);
  context.default_window_icon = Image{kIconSide, kIconSide, icons[0].bytes};
  context.assets = std::move(assets);
  context.manifests = all_manifests();
  context.access_table = std::move(*table);
  context.global_api_scripts = shell_global_api_scripts();
  // "core" heads the service order, so if its script is missing, another service's script comes
  // first or the list is empty; both cases are caught here.
  if (context.global_api_scripts.empty() || context.global_api_scripts.front().service != "core") {
    return std::unexpected(std::string("the shell's core page API script is not embedded"));
  }
  return context;
}

std::expected<AppContext, ContextBuildError> build_app_context_on_builder_thread(AssetTable assets) {
  return build_app_context_on_builder_thread(compiled_build_settings(), std::move(assets));
}

std::expected<AppContext, ContextBuildError> build_app_context_on_builder_thread(const BuildSettings& settings,
                                                                                 AssetTable assets) {
  const ContextBuildError thread_error{ContextBuildError::Kind::kThreadStart,
                                       "unable to create thread with 8MiB stack"};
  BuilderJob job{&settings, &assets, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(thread_error);
  pthread_t thread;
  // The thread is created only once the stack size has been accepted, so started means that there
  // is one thread to join.
  bool started = pthread_attr_setstacksize(&attr, kBuilderStackSize) == 0 &&
                 pthread_create(&thread, &attr, &run_builder, &job) == 0;
  // A running thread no longer needs its attributes, so they can go at once, on success and
  // failure alike.
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(thread_error);
  // Waiting here makes the thread's writes to job.result visible and keeps job, settings and
  // assets alive for as long as the thread uses them.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    return std::unexpected(ContextBuildError{ContextBuildError::Kind::kInvalid,
                                             job.result ? job.result->error() : std::string("no result")});
  }
  // The first star opens the optional and the second the expected; both were tested above.
  return std::move(**job.result);
}

}  // namespace config

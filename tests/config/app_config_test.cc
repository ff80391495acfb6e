#include "config/app_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

// A well-formed minisign public-key file, Base64: comment line and key line ("Ed", key id, key),
// each ending in "\n"; 152 characters.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDQU1LRVJn"
    "ZkppMDBPMEpKVUZkZVpXeHplb0dJajVhZHBLdXl1Y0RIenRYYwo=";

BuildSettings settings(std::string origin = "https://korvi.chat", std::string key = std::string(kPublicKey)) {
  return BuildSettings{std::move(origin), std::move(key)};
}

TEST(BuiltInConfig, HoldsTheFixedValues) {
  auto context = build_app_context(settings(), embedded_asset_table());
  ASSERT_TRUE(context) << context.error();
  const auto& config = context->config;
  EXPECT_EQ(config.product_name, "Korvi");
  EXPECT_EQ(config.version, "1.1.3");
  EXPECT_EQ(config.identifier, "com.korvi.chat");
  EXPECT_EQ(config.home_url, "https://korvi.chat/home");
  EXPECT_EQ(config.dev_url, config.home_url);
  EXPECT_EQ(config.frontend_dist, "../src");
  EXPECT_TRUE(config.window_list.empty());
  EXPECT_FALSE(config.csp);
  EXPECT_TRUE(config.global_page_api);
  EXPECT_EQ(config.plugin_settings.updater.endpoints,
            std::vector<std::string>{"https://korvi.chat/downloads/desktop-update-{{target}}.json"});
  EXPECT_EQ(config.plugin_settings.updater.pubkey, kPublicKey);
  EXPECT_EQ(config.packaging.icon_files.size(), 5u);
  EXPECT_EQ(config.packaging.entitlements.size(), 7u);

  const auto& package = context->package_info;
  EXPECT_EQ(package.name, "Korvi");
  EXPECT_EQ(package.version, (SemanticVersion{1, 1, 3, "", ""}));
  EXPECT_EQ(package.authors, "Korvi");
  EXPECT_EQ(package.description, "Korvi Desktop App");
  EXPECT_EQ(package.package_name, "korvi-chat");

  const auto& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << "pixel " << i / 4;

  EXPECT_EQ(context->manifests.size(), 15u);
  EXPECT_EQ(context->access_table.allowed.size(), 135u);
  EXPECT_EQ(context->assets.entries.size(), 2u);
  EXPECT_EQ(context->global_api_scripts, shell_global_api_scripts());
}

// The shell's page API scripts themselves, one list for every page: the core (the page API object)
// first, then the services' scripts, which call through it. The updater service has no page script.
TEST(BuiltInConfig, PageApiScriptsAreTheCoreThenTheServicesScripts) {
  auto scripts = shell_global_api_scripts();
  std::vector<std::string> services;
  for (const auto& script : scripts) services.push_back(script.service);
  ASSERT_EQ(services, (std::vector<std::string>{"core", "notification", "opener", "shell"}));
  for (const auto& script : scripts) {
    EXPECT_FALSE(script.source.empty()) << script.service;
    // The shell fills its placeholders into every script of the list; only the core may hold them,
    // so that no other script is ever handed the invoke key.
    bool is_core = script.service == "core";
    EXPECT_EQ(script.source.find("__KORVI_INVOKE_KEY__") != std::string_view::npos, is_core) << script.service;
    EXPECT_EQ(script.source.find("__KORVI_CHANNEL_BASE__") != std::string_view::npos, is_core) << script.service;
  }
  EXPECT_NE(scripts.front().source.find("defineProperty(window, '__korviShell'"), std::string_view::npos);
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    EXPECT_NE(scripts[i].source.find("window.__korviShell"), std::string_view::npos) << scripts[i].service;
  }
}

TEST(BuiltInConfig, EveryAddressFollowsTheOrigin) {
  auto context = build_app_context(settings("http://127.0.0.1:4567"), AssetTable{});
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.home_url, "http://127.0.0.1:4567/home");
  EXPECT_EQ(context->config.dev_url, "http://127.0.0.1:4567/home");
  EXPECT_EQ(context->config.plugin_settings.updater.endpoints,
            std::vector<std::string>{"http://127.0.0.1:4567/downloads/desktop-update-{{target}}.json"});
  const auto& grant = context->access_table.allowed.at("file_sync_now")[1];
  EXPECT_EQ(std::get<PagePattern>(grant.context).source(), "http://127.0.0.1:4567/*");
}

TEST(BuiltInConfig, RefusesSettingsThatDoNotParse) {
  const std::vector<BuildSettings> bad = {
      settings(""),
      settings("korvi.chat"),
      settings("https://korvi.chat/"),  // would make "https://korvi.chat//home"
      settings("https://korvi.chat/app"),
      settings("https://user@korvi.chat"),
      settings("https://KORVI.chat"),  // not the origin's own serialization
      settings("ftp://korvi.chat"),
      // Plain http and explicit ports are for loopback hosts only.
      settings("http://korvi.chat"),
      settings("https://korvi.chat:8443"),
      settings("https://korvi.chat:443"),  // not the serialization either
      settings("http://127.0.0.2:8080"),
      settings("http://localhost.korvi.chat:8080"),
      settings("http://[::2]:8080"),
      settings("https://korvi.chat", "not base64!"),
      settings("https://korvi.chat", "b25lIGxpbmUgb25seQ=="),  // "one line only"
      // Two lines, but 156 characters and a key line that holds no key.
      settings("https://korvi.chat",
               "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTIzNDU2Nzg5MEFCQ0RFRgpSV1FmNkxSQ0dBOWkrbXlUZXN0"
               "S2V5VGVzdEtleVRlc3RLZXlUZXN0S2V5VGVzdEtleVRlc3RLZXlUZQo="),
      // 152 characters, but the key line names another algorithm than "Ed".
      settings("https://korvi.chat",
               "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpXSGdCQWdNRUJRWUhDQU1LRVJn"
               "ZkppMDBPMEpKVUZkZVpXeHplb0dJajVhZHBLdXl1Y0RIenRYYwo="),
  };
  for (const auto& s : bad) {
    EXPECT_FALSE(build_builtin_config(s)) << s.app_origin << " / " << s.updater_public_key;
    EXPECT_FALSE(build_app_context(s, AssetTable{})) << s.app_origin;
  }
  // A host the URL parser takes but the page pattern does not: the context fails.
  EXPECT_FALSE(build_app_context(settings("https://*.korvi.chat"), AssetTable{}));
  for (const char* loopback : {"http://127.0.0.1:8080", "http://localhost:5173", "http://[::1]:8080",
                               "https://127.0.0.1:8443", "http://localhost", "https://localhost"}) {
    EXPECT_TRUE(build_app_context(settings(loopback), AssetTable{})) << loopback;
  }
  // No key built in: accepted, and the updater then has nothing that verifies.
  EXPECT_TRUE(build_builtin_config(settings("https://korvi.chat", "")));
}

TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.1.3", true},        {"0.0.0", true},   {"10.20.30-rc.1+build.5", true}, {"1.0.0-alpha-1", true},
      {"1.1", false},         {"1.1.3.4", false}, {"01.1.3", false},            {"1.1.3-", false},
      {"1.1.3-01", false},    {"1.1.3+", false},  {"v1.1.3", false},            {"1.1.3 ", false},
      {"1..3", false},        {"", false},        {"1.1.3-a..b", false},        {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto version = parse_semantic_version(c.text);
    EXPECT_EQ(version.has_value(), c.ok) << c.text;
    if (version) {
      EXPECT_EQ(version->to_string(), c.text);
    }
  }
  auto full = *parse_semantic_version("10.20.30-rc.1+build.5");
  EXPECT_EQ(full, (SemanticVersion{10, 20, 30, "rc.1", "build.5"}));
}

TEST(BuilderThread, BuildsOnItsOwnThreadOrReportsTheDiagnostic) {
  auto context = build_app_context_on_builder_thread(settings(), embedded_asset_table());
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->assets.entries.size(), 2u);

  auto failed = build_app_context_on_builder_thread(settings("https://korvi.chat/"), AssetTable{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ContextBuildError::Kind::kInvalid);
  EXPECT_NE(failed.error().message.find("https://korvi.chat/"), std::string::npos);

  // The values this program was built with form a context too.
  EXPECT_TRUE(build_app_context_on_builder_thread(embedded_asset_table()));
}

}  // namespace
}  // namespace config

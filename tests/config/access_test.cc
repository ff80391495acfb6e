/*
 * Checks which pages may call which commands. A table built for one origin maps each command key
 * to its grants; check_command_access returns the grants that fit a caller's page, window and web
 * view, and decide_command_access turns that result into an application call, a module call or a
 * refusal with its error text. The later tests expand the capability through the permission
 * manifests and compare the outcome with the fixed key list, so the two descriptions of the same
 * rights have to agree.
 */
#include "config/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/capability.h"
#include "config/permissions.h"

namespace config {
namespace {

constexpr std::string_view kOrigin = "https://korvi.chat";

// Built on first use and then shared; the tests only read it. The result is dereferenced
// unchecked, so kOrigin must be an origin the builder accepts.
const CommandAccessTable& table() {
  static const CommandAccessTable built = *build_command_access_table(kOrigin);
  return built;
}

// Returns an empty string for an admitted call, so comparing with the full error text fails both
// on a wrong text and on a call that was let through.
std::string refusal(const AccessDecision& decision) {
  if (auto* refused = std::get_if<RefusedCall>(&decision)) return refused->error;
  return {};
}

TEST(CommandAccessTable, HoldsEveryGrantedCommandWithItsTwoGrants) {
  const auto& t = table();
  EXPECT_EQ(t.allowed.size(), 135u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.guard_app_commands);
  std::size_t app = 0;
  for (const auto& [key, grants] : t.allowed) {
    // Module keys have the form "plugin:module|command"; a key without that prefix is one of the
    // application's own. With 26 of those, 109 of the 135 keys belong to modules.
    if (!key.starts_with("plugin:")) ++app;
    // The order matters: the local grant comes first and the page pattern second, and the next
    // test picks them by index.
    ASSERT_EQ(grants.size(), 2u) << key;
    EXPECT_TRUE(std::holds_alternative<LocalPages>(grants[0].context)) << key;
    ASSERT_TRUE(std::holds_alternative<PagePattern>(grants[1].context)) << key;
    EXPECT_EQ(std::get<PagePattern>(grants[1].context).source(), "https://korvi.chat/*");
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      // An empty web view list does not bar a call; the window name is then enough.
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_id);
    }
  }
  EXPECT_EQ(app, 26u);
}

// Every granted command passes for both page kinds in window "main", with the grant that fits.
TEST(CheckCommandAccess, AdmitsEveryRowForLocalAndAppOriginPagesInMain) {
  const auto& t = table();
  for (const auto& [key, grants] : t.allowed) {
    auto local = check_command_access(t, key, CallOrigin::local(), "main", "main");
    ASSERT_EQ(local.size(), 1u) << key;
    // The result holds pointers into the table, not copies, so the table has to outlive it.
    // Comparing addresses also proves which of the two grants was chosen.
    EXPECT_EQ(local[0], &grants[0]);
    auto remote = check_command_access(t, key, CallOrigin::remote("https://korvi.chat/home"), "main", "main");
    ASSERT_EQ(remote.size(), 1u) << key;
    EXPECT_EQ(remote[0], &grants[1]);
  }
}

// Scheme, host and port decide; path, query and fragment do not count. Input that is no URL at all
// is refused like a foreign page.
TEST(CheckCommandAccess, RemotePageMustBeOfAppOrigin) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"https://korvi.chat", true},  // an "Origin" header
      {"https://korvi.chat/", true},
      {"https://korvi.chat/home", true},
      {"https://korvi.chat/a/b/c?x=1&y=2#frag", true},
      {"https://KORVI.chat/home", true},      // hosts are case-insensitive
      {"https://korvi.chat:443/home", true},  // the default port, written out
      {"http://korvi.chat/home", false},
      {"https://korvi.chat:8443/home", false},
      {"https://app.korvi.chat/home", false},
      {"https://korvi.chat.evil.test/home", false},
      {"https://evil.test/korvi.chat/", false},
      {"https://korvi.chat./home", false},
      {"wss://korvi.chat/", false},
      {"null", false},  // an opaque origin, e.g. a sandboxed frame
      {"", false},
      {"not a url", false},
      {"korvi:localhost/index.html", false},  // a made-up scheme that merely looks local
  };
  for (const auto& c : cases) {
    auto decision = decide_command_access(table(), "file_sync_now", CallOrigin::remote(c.url), "main", "main");
    if (c.admitted) {
      EXPECT_TRUE(std::holds_alternative<AppCall>(decision)) << c.url;
    } else {
      EXPECT_EQ(refusal(decision), "Command file_sync_now not allowed by ACL") << c.url;
    }
  }
}

// Command and window names must match exactly, so a change of case, a trailing space or an extra
// letter is refused. Being a local page does not help if the window or the command is not granted.
TEST(CheckCommandAccess, RefusesOutsideTheTable) {
  struct Case {
    std::string command;
    CallOrigin origin;
    std::string window;
  };
  const auto app_page = CallOrigin::remote("https://korvi.chat/home");
  // The explicit length 6 keeps the two NUL bytes after "main" in the string; a comparison that
  // stopped at the first NUL would take it for "main".
  const std::vector<Case> cases = {
      {"file_sync_now", app_page, "Main"},
      {"file_sync_now", app_page, "main2"},
      {"file_sync_now", app_page, ""},
      {"file_sync_now", app_page, std::string("main\0\0", 6)},
      {"file_sync_now", CallOrigin::local(), "settings"},
      {"File_sync_now", app_page, "main"},
      {"file_sync_now ", app_page, "main"},
      {"file_sync_nowx", app_page, "main"},
      {"", app_page, "main"},
      {"plugin:Window|title", app_page, "main"},
      {"plugin:window|set_title", app_page, "main"},
      {"plugin:window|close", app_page, "main"},
      {"plugin:webview|set_webview_size", app_page, "main"},
      {"plugin:app|exit", app_page, "main"},
      {"plugin:updater|check", app_page, "main"},
      {"plugin:updater|download_and_install", CallOrigin::local(), "main"},
      {"plugin:opener|open_url", app_page, "main"},
      {"plugin:shell|execute", app_page, "main"},
      {"plugin:shell|spawn", CallOrigin::local(), "main"},
      {"plugin:window|title", CallOrigin::remote("https://evil.test/"), "main"},
  };
  for (const auto& c : cases) {
    // The window name doubles as the web view name here. Both functions must agree: no grants from
    // one, and from the other an error that repeats the command as it was sent.
    EXPECT_TRUE(check_command_access(table(), c.command, c.origin, c.window, c.window).empty()) << c.command;
    EXPECT_EQ(refusal(decide_command_access(table(), c.command, c.origin, c.window, c.window)),
              "Command " + c.command + " not allowed by ACL")
        << c.command;
  }
}

TEST(DecideCommandAccess, RoutesAdmittedCalls) {
  const auto app_page = CallOrigin::remote("https://korvi.chat/home");
  // A key without the "plugin:" prefix is passed on whole as an application command.
  auto app = decide_command_access(table(), "open_app_settings", app_page, "main", "main");
  ASSERT_TRUE(std::holds_alternative<AppCall>(app));
  EXPECT_EQ(std::get<AppCall>(app).command, "open_app_settings");
  // The table row has two grants, but the call carries only the one that fits the caller's page.
  EXPECT_EQ(std::get<AppCall>(app).grants.size(), 1u);

  // A module key is split at its parts: "plugin:notification|notify" gives module "notification"
  // and command "notify".
  auto module = decide_command_access(table(), "plugin:notification|notify", CallOrigin::local(), "main", "main");
  ASSERT_TRUE(std::holds_alternative<ModuleCall>(module));
  EXPECT_EQ(std::get<ModuleCall>(module).module, "notification");
  EXPECT_EQ(std::get<ModuleCall>(module).command, "notify");
  EXPECT_EQ(std::get<ModuleCall>(module).grants.size(), 1u);
}

// A small table exercising the rules the real table does not reach: denials, web view patterns,
// globs and the unguarded application commands of local pages.
TEST(CheckCommandAccess, DenialsWebviewGlobsAndGuardFlag) {
  auto pattern = *PagePattern::compile("https://korvi.chat/*");
  CommandAccessTable t;
  // The fields are page context, window patterns, web view patterns and scope id. Local pages are
  // matched here by window and remote pages by web view, so each check below depends on a single
  // list.
  t.allowed["a"] = {CommandGrant{LocalPages{}, {"win-*"}, {}, std::nullopt},
                    CommandGrant{pattern, {}, {"view?"}, std::nullopt}};
  t.allowed["b"] = {CommandGrant{pattern, {"main"}, {}, std::nullopt}};
  // The same command is both allowed and denied for the same pages, which shows that a denial wins
  // over a grant.
  t.denied["b"] = {CommandGrant{pattern, {"elsewhere"}, {}, std::nullopt}};
  t.allowed["plugin:m|c"] = {CommandGrant{pattern, {"main"}, {}, std::nullopt}};
  t.guard_app_commands = false;
  const auto app_page = CallOrigin::remote("https://korvi.chat/");

  // "*" stands for a run of characters and "?" for exactly one: "win-7" fits "win-*" and "view1"
  // fits "view?", but "view12" is one character too long. Case counts in these patterns too.
  EXPECT_EQ(check_command_access(t, "a", CallOrigin::local(), "win-7", "x").size(), 1u);
  EXPECT_TRUE(check_command_access(t, "a", CallOrigin::local(), "Win-7", "x").empty());
  EXPECT_EQ(check_command_access(t, "a", app_page, "other", "view1").size(), 1u);
  EXPECT_TRUE(check_command_access(t, "a", app_page, "other", "view12").empty());
  // The denial's own window pattern does not matter: its context alone decides.
  EXPECT_TRUE(check_command_access(t, "b", app_page, "main", "main").empty());
  // No grant for "b" covers local pages, so this call fails even though the denial names only
  // remote ones.
  EXPECT_EQ(check_command_access(t, "b", CallOrigin::local(), "main", "main").size(), 0u);

  // Without the guard a local page may call application commands the table does not grant...
  auto unguarded = decide_command_access(t, "c", CallOrigin::local(), "any", "any");
  ASSERT_TRUE(std::holds_alternative<AppCall>(unguarded));
  // An admitted call can thus carry no grants at all, and code that handles an AppCall must not
  // count on a first one.
  EXPECT_TRUE(std::get<AppCall>(unguarded).grants.empty());
  // ...but never module commands, and remote pages never go without a grant.
  EXPECT_EQ(refusal(decide_command_access(t, "plugin:m|c", CallOrigin::local(), "main", "main")),
            "Command plugin:m|c not allowed by ACL");
  EXPECT_EQ(refusal(decide_command_access(t, "c", app_page, "main", "main")), "Command c not allowed by ACL");
}

TEST(PagePattern, CompilesOnlyAnOriginFollowedByAnyPath) {
  struct Case {
    std::string source;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://korvi.chat/*", true},
      {"http://127.0.0.1:8080/*", true},
      {"http://[::1]:8080/*", true},
      {"http://[::1]/*", true},
      {"http://[::1]:*/*", false},
      {"http://[::1*]:8080/*", false},
      {"http://[::1:8080/*", false},
      {"https://korvi.chat", false},
      {"https://korvi.chat/", false},
      {"https://korvi.chat/home/*", false},
      {"https://*.korvi.chat/*", false},
      {"https://korvi.chat:*/*", false},
      {"http{s}?://korvi.chat/*", false},
      {"https://korvi.chat/*?*", false},
      {"https://user@korvi.chat/*", false},
      {"korvi.chat/*", false},
      {"https:///*", false},
      {"https://exa mple.com/*", false},
      {"/*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePattern::compile(c.source).has_value(), c.ok) << c.source;

  auto loopback = *PagePattern::compile("http://127.0.0.1:8080/*");
  EXPECT_TRUE(loopback.matches("http://127.0.0.1:8080/page?x#y"));
  EXPECT_FALSE(loopback.matches("http://127.0.0.1:8081/page"));
  // Without a port the URL means port 80, the default for http, and not 8080.
  EXPECT_FALSE(loopback.matches("http://127.0.0.1/page"));
  // Host names are not resolved, so "localhost" does not match the pattern for 127.0.0.1.
  EXPECT_FALSE(loopback.matches("http://localhost:8080/page"));
  auto v6 = *PagePattern::compile("http://[::1]:8080/*");
  // "0:0::1" and "::1" are two spellings of one address, so the host must be brought to a common
  // form before it is compared.
  EXPECT_TRUE(v6.matches("http://[0:0::1]:8080/x"));
  EXPECT_FALSE(v6.matches("http://127.0.0.1:8080/x"));
}

// Pages are judged by the origin the table was built for: one built for a loopback address admits
// that address and refuses korvi.chat.
TEST(CommandAccessTable, FollowsTheOriginAndFailsOnABadOne) {
  auto other = build_command_access_table("http://127.0.0.1:4567");
  ASSERT_TRUE(other);
  EXPECT_EQ(check_command_access(*other, "file_sync_now", CallOrigin::remote("http://127.0.0.1:4567/x"), "main", "main")
                .size(),
            1u);
  EXPECT_TRUE(
      check_command_access(*other, "file_sync_now", CallOrigin::remote("https://korvi.chat/"), "main", "main").empty());
  // A wildcard host does not form a valid page pattern, so no table comes back rather than one
  // with fewer grants.
  EXPECT_FALSE(build_command_access_table("https://*.korvi.chat"));
}

// Pins the exact wording; the refusal tests above compare with the first of these texts.
TEST(ErrorTexts, NameTheCommandOrModule) {
  EXPECT_EQ(not_allowed_by_acl("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(plugin_not_found("tray"), "plugin tray not found");
  EXPECT_EQ(command_not_found("is_push_enabled"), "Command is_push_enabled not found");
}

// Resolving the capability over the permission manifests must come to exactly the fixed keys.
std::set<std::string> resolve(const Capability& capability, const Manifests& manifests) {
  std::set<std::string> keys;
  // An identifier names either a set, which is expanded member by member, or a single permission,
  // whose commands become keys. The lambda calls itself for sets, hence std::function.
  std::function<void(const std::string&)> expand = [&](const std::string& id) {
    // The last colon separates module and name because a module may contain a colon itself:
    // "core:window:default" splits into "core:window" and "default". Without a colon the
    // identifier belongs to the application's manifest.
    auto colon = id.rfind(':');
    std::string module = colon == std::string::npos ? std::string(kAppManifestKey) : id.substr(0, colon);
    std::string name = colon == std::string::npos ? id : id.substr(colon + 1);
    const Manifest& manifest = manifests.at(module);
    // Sets are looked up first, so a set would win over a permission of the same name.
    if (auto set = manifest.permission_sets.find(name); set != manifest.permission_sets.end()) {
      for (const auto& member : set->second.permissions) {
        // Members name permissions of their own manifest, or other sets by full identifier.
        expand(member.find(':') == std::string::npos && module != kAppManifestKey ? module + ":" + member : member);
      }
      return;
    }
    // at() throws for an unknown name, so a misspelled identifier fails the test instead of being
    // skipped.
    const Permission& permission = manifest.permissions.at(name);
    EXPECT_TRUE(permission.denied_commands.empty()) << id;
    for (const auto& command : permission.allowed_commands) {
      if (module == kAppManifestKey) {
        // insert reports false for a key already present, so a command granted twice is caught
        // here although the set would hide it.
        EXPECT_TRUE(keys.insert(command).second) << command;
      } else {
        // Table keys leave out the "core:" prefix, five characters long: command "title" of
        // "core:window" becomes "plugin:window|title".
        std::string bare = module.starts_with("core:") ? module.substr(5) : module;
        EXPECT_TRUE(keys.insert("plugin:" + bare + "|" + command).second) << command;
      }
    }
  };
  for (const auto& id : capability.permissions) expand(id);
  return keys;
}

TEST(Capability, ResolvesToTheTableKeys) {
  auto capability = remote_app_capability(kOrigin);
  EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability.webviews.empty());
  EXPECT_TRUE(capability.local);
  EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"https://korvi.chat/*"});
  // The size is asserted first because the next line reads by index.
  ASSERT_EQ(capability.permissions.size(), 29u);
  EXPECT_EQ(capability.permissions[26], "core:default");

  auto resolved = resolve(capability, all_manifests());
  std::set<std::string> fixed(granted_command_keys().begin(), granted_command_keys().end());
  // Neither the capability with its manifests nor the fixed list can gain or lose a command
  // without the other. Sets ignore order, so the order is checked separately below.
  EXPECT_EQ(resolved, fixed);
  EXPECT_EQ(fixed.size(), 135u);
  // The fixed list is in ascending byte order, as the table holds it.
  EXPECT_TRUE(std::is_sorted(granted_command_keys().begin(), granted_command_keys().end()));

  // The app module's rows, in table order: the command that reports the shell's own version sits
  // between supports_multiple_windows and version.
  std::vector<std::string> app_rows;
  for (const auto& [key, grants] : table().allowed) {
    // The prefix "plugin:app|" is 11 characters long, so only the command name is kept.
    if (key.starts_with("plugin:app|")) app_rows.push_back(key.substr(11));
  }
  EXPECT_EQ(app_rows, (std::vector<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                                "remove_listener", "supports_multiple_windows",
                                                std::string(kShellVersionCommand), "version"}));
  // The row check above uses the constant and would follow some renames; this line fixes its
  // value.
  EXPECT_EQ(kShellVersionCommand, "toolkit_version");
}

TEST(Manifests, AppManifestAllowsAndDeniesEachCommandOnce) {
  auto manifests = all_manifests();
  EXPECT_EQ(manifests.size(), 15u);
  const auto& app = manifests.at(std::string(kAppManifestKey));
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.permission_sets.empty());
  ASSERT_EQ(app.permissions.size(), 52u);
  for (const auto& [id, permission] : app.permissions) {
    EXPECT_EQ(id, permission.identifier);
    // A sum of 1 means that exactly one of the two lists is filled, and with a single command.
    EXPECT_EQ(permission.allowed_commands.size() + permission.denied_commands.size(), 1u) << id;
    // The prefix has to agree with the filled list, so an identifier cannot say "allow-" while it
    // denies.
    EXPECT_TRUE(id.starts_with(permission.allowed_commands.empty() ? "deny-" : "allow-")) << id;
  }
  // Identifiers use hyphens where the command has underscores: "file_sync_set_excluded" becomes
  // "allow-file-sync-set-excluded".
  EXPECT_EQ(app.permissions.at("allow-file-sync-set-excluded").allowed_commands,
            std::vector<std::string>{"file_sync_set_excluded"});
  EXPECT_EQ(app.permissions.at("deny-file-sync-set-excluded").denied_commands,
            std::vector<std::string>{"file_sync_set_excluded"});
  // Each shell module has exactly one set, "default".
  for (const auto& [key, manifest] : manifests) {
    // The application's manifest has no sets, as checked above, so it is left out here.
    if (key == kAppManifestKey) continue;
    ASSERT_EQ(manifest.permission_sets.size(), 1u) << key;
    EXPECT_TRUE(manifest.permission_sets.contains("default")) << key;
  }
}

}  // namespace
}  // namespace config

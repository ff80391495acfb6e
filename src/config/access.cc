/*
 * Builds the table of command grants and decides from it whether a call is refused, goes to the
 * application or goes to a shell module. A call must match a grant by command name, by the page it
 * comes from and by window or web view label. Denials are looked at first, and one that fits the
 * page outweighs whatever is allowed. The decision carries pointers into the table, so the table
 * must stay unchanged and in place while they are used.
 */
#include "config/access.h"

#include <fnmatch.h>

#include <fmt/format.h>

#include "config/capability.h"

namespace config {
namespace {

// Shell-style glob, letter case significant. "main" has no wildcard and admits only "main".
// fnmatch stops at a NUL, so "main\0x" would pass for "main": such a label matches nothing.
bool glob_matches(const std::string& pattern, std::string_view label) {
  if (label.find('\0') != std::string_view::npos) return false;
  std::string text(label);
  // With no flags set, "*" also matches "/" and a leading dot. An fnmatch error is nonzero too and
  // so counts as no match.
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (glob_matches(pattern, label)) return true;
  }
  return false;
}

// The two kinds of context exclude each other: a page pattern never admits a local page, whatever
// its URL. A command meant for both therefore needs two grants.
bool context_matches(const GrantContext& context, const CallOrigin& origin) {
  if (std::holds_alternative<LocalPages>(context)) return origin.is_local();
  if (origin.is_local()) return false;
  return std::get<PagePattern>(context).matches(origin.url);
}

bool is_module_command(std::string_view command) { return command.starts_with(kModuleCommandPrefix); }

}  // namespace

std::expected<CommandAccessTable, std::string> build_command_access_table(std::string_view app_origin) {
  auto pattern = PagePattern::compile(remote_page_pattern(app_origin));
  if (!pattern) return std::unexpected(pattern.error());
  CommandAccessTable table;
  for (const auto& key : granted_command_keys()) {
    std::vector<CommandGrant> grants;
    // The web view list stays empty and an empty list matches nothing, so these grants are decided
    // by the window label alone.
    grants.push_back(CommandGrant{LocalPages{}, {std::string(kCapabilityWindow)}, {}, std::nullopt});
    grants.push_back(CommandGrant{*pattern, {std::string(kCapabilityWindow)}, {}, std::nullopt});
    table.allowed.emplace(key, std::move(grants));
  }
  table.guard_app_commands = true;
  return table;
}

std::vector<const CommandGrant*> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                      const CallOrigin& origin, std::string_view window_label,
                                                      std::string_view webview_label) {
  // A denial only looks at the page context: which window the page sits in cannot lift it.
  if (auto denied = table.denied.find(command); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (context_matches(grant.context, origin)) return {};
    }
  }
  std::vector<const CommandGrant*> admitted;
  auto row = table.allowed.find(command);
  if (row == table.allowed.end()) return admitted;
  for (const auto& grant : row->second) {
    if (!context_matches(grant.context, origin)) continue;
    // One matching label is enough; the web view and the window need not both fit.
    if (any_glob_matches(grant.webviews, webview_label) || any_glob_matches(grant.windows, window_label)) {
      admitted.push_back(&grant);
    }
  }
  return admitted;
}

AccessDecision decide_command_access(const CommandAccessTable& table, std::string_view command,
                                     const CallOrigin& origin, std::string_view window_label,
                                     std::string_view webview_label) {
  // The lookup uses the full name, prefix included, because the rows are keyed by what the page
  // sends. The name is split only after the call has been admitted.
  auto grants = check_command_access(table, command, origin, window_label, webview_label);
  const bool module = is_module_command(command);
  if (grants.empty()) {
    // Only an application command from a local page may go without a grant, and only while the
    // table does not guard those.
    if (module || !origin.is_local() || table.guard_app_commands) {
      return RefusedCall{not_allowed_by_acl(command)};
    }
  }
  if (!module) return AppCall{std::string(command), std::move(grants)};
  std::string_view rest = command.substr(kModuleCommandPrefix.size());
  // Splits at the first bar: "plugin:app|version" gives module "app" and command "version", and a
  // later bar stays in the command. Without a bar, npos makes substr take the whole rest as the
  // module, and the command is empty.
  auto bar = rest.find('|');
  std::string_view module_name = rest.substr(0, bar);
  std::string_view name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  return ModuleCall{std::string(module_name), std::string(name), std::move(grants)};
}

std::string not_allowed_by_acl(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
std::string plugin_not_found(std::string_view module) { return fmt::format("plugin {} not found", module); }
std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

}  // namespace config

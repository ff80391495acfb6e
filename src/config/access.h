// The command access table and the check that the shell's command channel makes for every call,
// after the call's invoke key has been verified and before any handler runs.
//
// The table is built once at start (build_command_access_table) and never written afterwards, so
// any number of threads may run check_command_access / decide_command_access on it at the same
// time without a lock. The grants that a check returns point into the table, which outlives every
// call because it lives in the application context for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace config {

// Who is calling, as the shell's engine reports it. The page has no say in this: a remote caller's
// URL is the address of the frame that made the call, or the request's "Origin" header for calls
// sent over the command channel's request scheme.
struct CallOrigin {
  enum class Kind { kLocal, kRemote };

  Kind kind = Kind::kRemote;
  std::string url;  // kRemote only

  // A document that the shell serves itself (its asset scheme with host "localhost").
  static CallOrigin local() { return CallOrigin{Kind::kLocal, {}}; }
  static CallOrigin remote(std::string url) { return CallOrigin{Kind::kRemote, std::move(url)}; }
  bool is_local() const { return kind == Kind::kLocal; }
};

// A page URL pattern. Only one form is accepted: "<scheme>://<host>[:<port>]/*", an origin
// followed by "/*", which admits every URL of exactly that origin (the port must match too, so a
// pattern without a port admits only URLs on the scheme's default port) with any path, query and
// fragment. Any other form fails to compile, so a new kind of pattern cannot slip into the table
// with a matcher that does not understand it.
class PagePattern {
 public:
  static std::expected<PagePattern, std::string> compile(std::string_view source);

  const std::string& source() const { return source_; }
  // False for a URL that does not parse.
  bool matches(std::string_view url) const;

 private:
  std::string source_;
  std::string scheme_;
  std::string host_;  // serialized host, as the URL parser writes it
  std::optional<std::uint16_t> port_;  // absent: the scheme's default port only
};

// Pages that the shell serves itself.
struct LocalPages {};
using GrantContext = std::variant<LocalPages, PagePattern>;

// One grant of one command.
struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;   // shell-style globs, matched against the window's label
  std::vector<std::string> webviews;  // shell-style globs, matched against the web view's label
  std::optional<std::uint64_t> scope_id;
};

using GrantRows = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessTable {
  GrantRows allowed;  // keyed by the command name exactly as a page sends it
  GrantRows denied;   // consulted first
  // Whether the application's own commands from local pages must pass the table too.
  bool guard_app_commands = true;
};

// Prefix of the shell modules' commands: "plugin:<module>|<command>".
inline constexpr std::string_view kModuleCommandPrefix = "plugin:";

// The table of this application: every granted command with its two grants (local pages, and
// pages under app_origin), both for window "main". Fails when a pattern does not compile.
std::expected<CommandAccessTable, std::string> build_command_access_table(std::string_view app_origin);

// The command's grants that admit the call, in row order; empty means no access. Changes nothing.
std::vector<const CommandGrant*> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                      const CallOrigin& origin, std::string_view window_label,
                                                      std::string_view webview_label);

// What the command channel does with a call once the check has been made.
struct RefusedCall {
  std::string error;  // "Command {} not allowed by ACL"
};
struct AppCall {  // goes to the application's dispatcher
  std::string command;
  std::vector<const CommandGrant*> grants;
};
struct ModuleCall {  // goes to the shell module `module`, which answers plugin_not_found if absent
  std::string module;
  std::string command;
  std::vector<const CommandGrant*> grants;
};
using AccessDecision = std::variant<RefusedCall, AppCall, ModuleCall>;

AccessDecision decide_command_access(const CommandAccessTable& table, std::string_view command,
                                     const CallOrigin& origin, std::string_view window_label,
                                     std::string_view webview_label);

// The error answers of the command channel.
std::string not_allowed_by_acl(std::string_view command);  // "Command {} not allowed by ACL"
std::string plugin_not_found(std::string_view module);     // "plugin {} not found"
std::string command_not_found(std::string_view command);   // "Command {} not found"

}  // namespace config

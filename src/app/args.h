// Reading a command's arguments and looking up the state it needs, with the texts the page gets
// when either fails.
//
// A command reads its top-level arguments by key, in a fixed order, and the first failure ends it:
//
//   auto args = app::Args::of(call);                     // parses the body once
//   auto workspace_id = args.read<std::int64_t>("workspaceId");
//   if (!workspace_id) return call.responder.reject(workspace_id.error());
//   auto paused = args.read<bool>("paused");
//   if (!paused) return call.responder.reject(paused.error());
//
// `read_arg(call, key)` is the same for a command with one argument. An argument may be of any type
// the JSON record reader knows (platform/json.h): std::string, bool, the integer types, lists of
// them (a byte list sent as numbers 0..255 is taken without a tree of small values), and records
// with a `json_record` declaration. Keys match exactly, case included. A failure reads
// "invalid args `{key}` for command `{command}`: {message}", the message being one of
//   - "command {command} expected a value for key {key} but the IPC call used a bytes payload"
//     (the page sent raw bytes),
//   - "command {command} missing required key {key}" (the body is not an object, or lacks the key),
//   - the JSON reader's bare message, such as "invalid type: floating point `1.5`, expected u32" or
//     "invalid value: integer `-1`, expected u32".
//
// An Args belongs to the thread of its call (the main thread); it keeps the command's name and
// the parsed body, not the call itself.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"
#include "shell/invoke.h"
#include "shell/shell.h"
#include "shell/state.h"

namespace app {

class Args {
 public:
  static Args of(const shell::InvokeRequest& call);

  // Argument `key` as T, or the page's error text.
  template <class T>
  std::expected<T, std::string> read(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto out = platform::json::read<T>(**value);
    if (!out) return std::unexpected(invalid_args(key, out.error().message));
    return std::move(*out);
  }

 private:
  Args(std::string command, bool raw, std::optional<platform::json::Value> body)
      : command_(std::move(command)), raw_(raw), body_(std::move(body)) {}

  // The value under `key`, or the error for a bytes payload or a missing key.
  std::expected<const platform::json::Value*, std::string> find(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view message) const;

  std::string command_;
  bool raw_ = false;
  std::optional<platform::json::Value> body_;  // empty for raw bytes and for text that did not parse
};

// One argument of a call; for several, make one Args and read them from it.
template <class T>
std::expected<T, std::string> read_arg(const shell::InvokeRequest& call, std::string_view key) {
  return Args::of(call).read<T>(key);
}

// The application's managed state T for the command of `call`, or "state `{name}` is not registered
// for command `{command}`" (also when the call carries no application).
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_for(const shell::InvokeRequest& call) {
  if (call.app) {
    auto state = call.app->get_state<T>();
    if (state) return std::move(*state);
  }
  return std::unexpected(shell::state_not_registered(shell::state_name<T>(), call.command));
}

}  // namespace app

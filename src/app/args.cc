#include "app/args.h"

#include <fmt/format.h>

namespace app {

Args Args::of(const shell::InvokeRequest& call) {
  if (call.body.raw) return Args(call.command, true, std::nullopt);
  auto parsed = platform::json::parse(call.body.json);
  // The shell hands over well-formed JSON; text that is not reads like a body without the key.
  if (!parsed) return Args(call.command, false, std::nullopt);
  return Args(call.command, false, std::move(*parsed));
}

std::expected<const platform::json::Value*, std::string> Args::find(std::string_view key) const {
  if (raw_) {
    return std::unexpected(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                         key)));
  }
  const platform::json::Value* value = body_ ? body_->find(key) : nullptr;
  if (!value) return std::unexpected(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
  return value;
}

std::string Args::invalid_args(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

}  // namespace app

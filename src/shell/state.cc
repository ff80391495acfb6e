/*
 * Formats the error texts for a lookup that found no state, one of them naming the command that
 * asked.
 */
#include "shell/state.h"

#include <fmt/format.h>

namespace shell {

std::string state_not_registered(std::string_view state) { return fmt::format("state `{}` is not registered", state); }

std::string state_not_registered(std::string_view state, std::string_view command) {
  return fmt::format("state `{}` is not registered for command `{}`", state, command);
}

}  // namespace shell

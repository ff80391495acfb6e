/*
 * Lets one answer through per call: a Responder copy that answers and the State dying with the
 * last copy both swap the shared done flag first, and deliver only if it was still false.
 */
#include "shell/invoke.h"

#include <nlohmann/json.hpp>

#include "platform/unicode.h"

namespace shell {

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (platform::equals_ascii_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::string json_quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer Answer::error(std::string_view message) { return Answer{Kind::kError, json_quote(message), {}}; }

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

Responder::State::~State() {
  if (!done.exchange(true) && deliver) deliver(Answer{Answer::Kind::kDropped, {}, {}});
}

void Responder::answer(Answer answer) const {
  // A default-constructed Responder has no state, so answering it does nothing. The atomic swap
  // picks one winner among racing threads.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(answer));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace shell

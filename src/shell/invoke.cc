#include "shell/invoke.h"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (ascii_iequal(header.name, name)) return std::string_view(header.value);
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
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(answer));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace shell

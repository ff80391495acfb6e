/*
 * Takes a page's command call from arrival to its answer. handle first has admit compare the
 * call's key and ask the access check for a decision; dispatch then turns the call into an
 * InvokeRequest and hands it to a module's service or to the app's handler. A wrong key ends the
 * call without an answer, while a refusal or an unknown command is rejected through the responder.
 * The free functions make the key, sort request bodies into JSON or bytes, and render command
 * names for logs and answers.
 */
#include "shell/channel.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/unicode.h"
#include "platform/url.h"

namespace shell {

std::string make_invoke_key() {
  unsigned char bytes[32];
  std::size_t have = 0;
  // getrandom may give fewer bytes than asked for, so each round continues after those already
  // there until all 32 are filled.
  while (have < sizeof bytes) {
    ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a random source no key can be trusted; a shell that ran on would accept guesses.
      std::fputs("[korvi] no random source for the invoke key\n", stderr);
      std::abort();
    }
    have += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // Two digits per byte, high half first: 0xa7 becomes "a7", and the key is 64 characters long.
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

InvokeBody make_invoke_body(std::string_view content_type, std::vector<std::uint8_t> bytes) {
  // Parameters are cut off, so "application/json; charset=utf-8" leaves "application/json".
  // Without a semicolon, find gives npos and substr keeps the whole text.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (platform::equals_ascii_ignoring_case(type, "application/octet-stream")) {
    return InvokeBody::from_bytes(std::move(bytes));
  }
  // A copy, since bytes must still be whole if the text is not JSON. An empty body is not valid
  // JSON and so stays bytes.
  std::string text(bytes.begin(), bytes.end());
  if (!nlohmann::json::accept(text)) return InvokeBody::from_bytes(std::move(bytes));
  return InvokeBody::from_json(std::move(text));
}

std::string decode_command_name(std::string_view encoded) { return platform::url::percent_decode(encoded); }

std::string escape_for_log(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped too, so a literal "\x0a" in the name cannot be confused with an
    // escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Keeps a valid UTF-8 name as it is, non-ASCII letters included; a NUL or an ill-formed sequence
// has the whole name escaped.
std::string name_for_answer(std::string_view command) {
  if (command.find('\0') == std::string_view::npos && platform::is_valid_utf8(command)) return std::string(command);
  return escape_for_log(command);
}

bool LineLimiter::admit(Clock::time_point now, std::size_t& left_out) {
  if (last_ && now - *last_ < std::chrono::seconds(1)) {
    ++held_back_;
    return false;
  }
  last_ = now;
  left_out = std::exchange(held_back_, 0);
  return true;
}

namespace {

// Compares in time that depends on the lengths only, so a page cannot find the key byte by byte.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The lookup refers to the caller's vector instead of copying it, so the vector must outlive the
// lookup; the pointer returned is not an owning one.
CommandChannel::ModuleLookup CommandChannel::modules_of(const std::vector<std::shared_ptr<Service>>& services) {
  return [&services](std::string_view module) -> Service* {
    for (const auto& service : services) {
      if (service->name() == module) return service.get();
    }
    return nullptr;
  };
}

CommandChannel::CommandChannel(std::string invoke_key, CommandCheck check, InvokeHandler handler, ModuleLookup modules,
                               Now now)
    : key_(std::move(invoke_key)),
      check_(std::move(check)),
      handler_(std::move(handler)),
      modules_(std::move(modules)),
      now_(std::move(now)) {}

std::optional<config::AccessDecision> CommandChannel::admit(const IncomingCall& call) {
  // An empty key_ refuses every call; otherwise a call with an empty key would match it.
  if (key_.empty() || !same_key(call.key, key_)) {
    std::size_t left_out = 0;
    if (wrong_key_lines_.admit(now_(), left_out)) {
      std::string more = left_out == 0 ? "" : fmt::format(" ({} more left out since the last such line)", left_out);
      std::fprintf(stderr, "[korvi] dropped a call of command %s with a wrong invoke key%s\n",
                   escape_for_log(call.command).c_str(), more.c_str());
    }
    return std::nullopt;
  }
  // Without a check nothing is allowed.
  if (!check_) return config::RefusedCall{config::not_allowed_by_acl(name_for_answer(call.command))};
  config::AccessDecision decision = check_(call.command, call.origin, call.window_label, call.webview_label);
  if (auto* refused = std::get_if<config::RefusedCall>(&decision)) {
    // Replaces the check's own error, so that a refusal names the command in the form
    // name_for_answer gives.
    refused->error = config::not_allowed_by_acl(name_for_answer(call.command));
  }
  return decision;
}

void CommandChannel::dispatch(IncomingCall call, config::AccessDecision decision, Responder responder, App* app) {
  if (auto* refused = std::get_if<config::RefusedCall>(&decision)) {
    responder.reject(refused->error);
    return;
  }
  InvokeRequest request;
  request.command = std::move(call.command);
  request.body = std::move(call.body);
  request.headers = std::move(call.headers);
  request.window_label = std::move(call.window_label);
  request.webview_label = std::move(call.webview_label);
  request.origin = std::move(call.origin);
  request.app = app;
  // Copied, not moved, because the rejections below still need the responder.
  request.responder = responder;

  if (auto* module_call = std::get_if<config::ModuleCall>(&decision)) {
    Service* service = modules_ ? modules_(module_call->module) : nullptr;
    if (service == nullptr) {
      responder.reject(config::plugin_not_found(module_call->module));
      return;
    }
    request.grants = std::move(module_call->grants);
    // The service gets the command name from the decision, while request.command keeps the full
    // name for the rejection.
    std::string command = module_call->command;
    if (!service->handle_command(command, request)) responder.reject(config::command_not_found(request.command));
    return;
  }
  auto& app_call = std::get<config::AppCall>(decision);
  request.grants = std::move(app_call.grants);
  // A handler that returns false has not taken the command, and the rejection here is then its
  // answer.
  if (!handler_ || !handler_(request)) responder.reject(config::command_not_found(request.command));
}

// Returns false only for a wrong key, with the responder unused; a refused call counts as handled.
// admit must run before call is moved into dispatch.
bool CommandChannel::handle(IncomingCall call, Responder responder, App* app) {
  auto decision = admit(call);
  if (!decision) return false;
  dispatch(std::move(call), std::move(*decision), std::move(responder), app);
  return true;
}

}  // namespace shell

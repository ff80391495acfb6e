/*
 * Answers the page's module commands for notifications, for opening addresses and for facts about
 * the application. Each handler compares the command name, reads arguments through object_args and
 * string_member where it takes some, and answers through the call's responder. Returning true
 * means that the call has been answered, a rejection included; false means that the name is
 * unknown and no answer was given. The factories at the end hand out the otherwise hidden services
 * as plain Service pointers.
 */
#include "shell/modules.h"

#include <array>
#include <optional>
#include <string>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/url.h"

namespace shell {

namespace {

// The call's arguments as a JSON object, or nothing (the call is then answered here).
std::optional<nlohmann::json> object_args(InvokeRequest& call) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object, so bad JSON, arrays, plain values and raw bytes all end in the rejection below. A
  // caller that gets nothing must return true without answering again.
  if (!call.body.raw) {
    auto args = nlohmann::json::parse(call.body.json, nullptr, false);
    if (args.is_object()) return args;
  }
  call.responder.reject(fmt::format("invalid args for command {}: expected an object", call.command));
  return std::nullopt;
}

// The string member `key`, `fallback` when it is absent, nothing when it has another type.
std::optional<std::string> string_member(const nlohmann::json& args, const char* key,
                                         std::optional<std::string> fallback) {
  auto it = args.find(key);
  // JSON null counts as absent: {"body": null} yields the fallback, while {"body": 5} yields
  // nothing.
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


}  // namespace

bool NotificationModule::handle_command(std::string_view command, InvokeRequest& call) {
  if (command == "is_permission_granted") {
    call.responder.resolve_json("true");
    return true;
  }
  if (command == "permission_state" || command == "request_permission") {
    call.responder.resolve_json(json_quote("granted"));
    return true;
  }
  if (command == "notify") {
    auto args = object_args(call);
    if (!args) return true;
    // With no fallback, a missing title and a title of the wrong type both come back empty and are
    // rejected; a missing body becomes an empty text and passes.
    auto title = string_member(*args, "title", std::nullopt);
    auto body = string_member(*args, "body", std::string());
    if (!title || !body) {
      call.responder.reject(fmt::format("invalid args for command {}: title and body must be texts", call.command));
      return true;
    }
    // show() reports no result, so the null answer below means handed over, not displayed.
    show(Notification{std::move(*title), std::move(*body)});
    call.responder.resolve_json("null");
    return true;
  }
  return false;
}

namespace {

// The address the open service may open, as it serializes; none for any other text.
std::optional<std::string> openable_address(std::string_view url) {
  auto parsed = platform::url::parse(url);
  if (!parsed) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
  for (auto scheme : kSchemes) {
    // The serialized form comes from the same parse that passed the scheme test, so callers need
    // not go back to the input text.
    if (parsed->scheme == scheme) return parsed->href();
  }
  return std::nullopt;
}

}  // namespace

bool open_service_allows(std::string_view url) { return openable_address(url).has_value(); }

namespace {

class ShellOpenService final : public Service {
 public:
  explicit ShellOpenService(OpenFunction open) : open_(std::move(open)) {}
  std::string_view name() const override { return "shell"; }

  bool handle_command(std::string_view command, InvokeRequest& call) override {
    if (command != "open") return false;
    auto args = object_args(call);
    if (!args) return true;
    auto path = string_member(*args, "path", std::nullopt);
    if (!path) {
      call.responder.reject(fmt::format("invalid args for command {}: path must be a text", call.command));
      return true;
    }
    auto address = openable_address(*path);
    if (!address) {
      call.responder.reject("only http, https, mailto and tel addresses may be opened");
      return true;
    }
    // open_ runs on the calling thread, and its error text becomes the page's rejection message.
    if (auto opened = open_(*address); !opened) {
      call.responder.reject(opened.error());
      return true;
    }
    call.responder.resolve_json("null");
    return true;
  }

 private:
  OpenFunction open_;
};

class AppModule final : public Service {
 public:
  explicit AppModule(AppModuleInfo info) : info_(std::move(info)) {}
  std::string_view name() const override { return "app"; }

  bool handle_command(std::string_view command, InvokeRequest& call) override {
    std::optional<std::string> answer;
    if (command == "name") answer = json_quote(info_.name);
    if (command == "version") answer = json_quote(info_.version);
    if (command == "identifier") answer = json_quote(info_.identifier);
    if (command == "toolkit_version") answer = json_quote(info_.toolkit_version);
    // Answers are JSON text already: null and true go out bare, whereas the texts above need
    // json_quote.
    if (command == "bundle_type") answer = "null";
    if (command == "supports_multiple_windows") answer = "true";
    if (!answer) return false;
    call.responder.resolve_json(std::move(*answer));
    return true;
  }

 private:
  AppModuleInfo info_;
};

}  // namespace

std::shared_ptr<Service> make_shell_open_service(OpenFunction open) {
  return std::make_shared<ShellOpenService>(std::move(open));
}

std::shared_ptr<Service> make_app_module(AppModuleInfo info) { return std::make_shared<AppModule>(std::move(info)); }

}  // namespace shell

// One page-to-native command call as the shell hands it to the application, and the responder that
// answers it.
//
// A call record is made by the shell's command channel on the main thread after the call's invoke
// key and its access have been checked. The record itself belongs to the main thread; its
// `responder` may be copied and used from any thread (a command that answers later, from a task,
// keeps a copy). The first answer wins; later ones are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/access.h"

namespace shell {

class App;

// The arguments of a call: the JSON text that the page's arguments serialize to (normally an
// object), or raw bytes when the page passed bytes instead.
struct InvokeBody {
  bool raw = false;
  std::string json = "{}";          // when !raw: well-formed JSON text
  std::vector<std::uint8_t> bytes;  // when raw

  static InvokeBody from_json(std::string text) { return InvokeBody{false, std::move(text), {}}; }
  static InvokeBody from_bytes(std::vector<std::uint8_t> data) { return InvokeBody{true, {}, std::move(data)}; }
};

struct Header {
  std::string name;  // lower case
  std::string value;

  bool operator==(const Header&) const = default;
};

// Value of the first header named `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// What the page receives.
struct Answer {
  enum class Kind {
    kJson,     // resolves with the parsed JSON value
    kBytes,    // resolves with an ArrayBuffer
    kError,    // rejects with the parsed JSON value (a bare string for every error we produce)
    kDropped,  // never settles: the responder went away without answering
  };
  Kind kind = Kind::kJson;
  std::string json;                 // kJson, kError
  std::vector<std::uint8_t> bytes;  // kBytes

  static Answer ok_json(std::string json_text) { return Answer{Kind::kJson, std::move(json_text), {}}; }
  static Answer ok_bytes(std::vector<std::uint8_t> data) { return Answer{Kind::kBytes, {}, std::move(data)}; }
  // An error carrying one message text, as a JSON string.
  static Answer error(std::string_view message);
  static Answer error_json(std::string json_value) { return Answer{Kind::kError, std::move(json_value), {}}; }
};

// `text` as a JSON string literal, quotes included. Invalid UTF-8 is replaced, never rejected.
std::string json_quote(std::string_view text);

// Answers one call exactly once. Copyable; all copies share one call. Safe to use from any thread.
// When the last copy goes away unanswered, the call is delivered as Answer::Kind::kDropped.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Deliver deliver);

  void resolve_json(std::string json_text) const { answer(Answer::ok_json(std::move(json_text))); }
  void resolve_bytes(std::vector<std::uint8_t> data) const { answer(Answer::ok_bytes(std::move(data))); }
  void reject(std::string_view message) const { answer(Answer::error(message)); }
  void answer(Answer answer) const;

  // Whether some copy has answered already.
  bool answered() const;

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    ~State();
    Deliver deliver;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// The call record.
struct InvokeRequest {
  std::string command;  // exactly as the page sent it
  InvokeBody body;
  std::vector<Header> headers;  // the request's headers, names in lower case
  std::string window_label;     // of the window that holds the calling web view
  std::string webview_label;    // of the calling web view
  config::CallOrigin origin;    // from the engine, never from the page
  std::vector<const config::CommandGrant*> grants;  // the grants that admitted the call
  App* app = nullptr;           // the application the calling web view belongs to
  Responder responder;
};

// The application's one command handler. Returns true when it knows the command (it has answered
// or will answer through the responder); false leaves the call unanswered and the shell answers
// "Command {} not found". Called on the main thread, one call at a time.
using InvokeHandler = std::function<bool(InvokeRequest& call)>;

}  // namespace shell

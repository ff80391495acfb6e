// The command channel's decisions, shared by every backend: the per-run invoke key, the check of a
// call's key, the access check, and the hand-off to the application's dispatcher or a shell module.
// A backend turns what its engine delivers into an IncomingCall (the caller's identity taken from
// the engine, never from the page) and hands it here with a responder.
//
// Main thread only, apart from the responder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace shell {

// A fresh random invoke key: 64 lower-case hex digits from the kernel's random source.
std::string make_invoke_key();

// What the backend learnt about one call.
struct IncomingCall {
  std::string key;  // the invoke key the call carried
  std::string command;
  InvokeBody body;
  std::vector<Header> headers;
  std::string window_label;
  std::string webview_label;
  config::CallOrigin origin;
};

// The arguments of a call from the bytes the engine delivered: raw bytes when the call says so
// ("application/octet-stream"), else its JSON text. Bytes that are not well-formed JSON are handed
// on as raw bytes, so a handler never sees JSON text that does not parse.
InvokeBody make_invoke_body(std::string_view content_type, std::vector<std::uint8_t> bytes);

// `text` with every byte outside printable ASCII, and the backslash, written as \xNN, so that a
// page cannot put line breaks or terminal controls into a diagnostic line.
std::string escape_for_log(std::string_view text);

class CommandChannel {
 public:
  using ModuleLookup = std::function<Service*(std::string_view module)>;

  CommandChannel(std::string invoke_key, CommandCheck check, InvokeHandler handler, ModuleLookup modules);

  // The lookup that finds a module among `services` by its name; `services` must outlive it.
  static ModuleLookup modules_of(const std::vector<std::shared_ptr<Service>>& services);

  const std::string& invoke_key() const { return key_; }

  // Whether `key` is the invoke key; when it is not, the call is written to standard error. A
  // backend may ask this as soon as the call's headers are in, so that it need not read the body
  // of a call it is going to drop.
  bool key_matches(std::string_view key, std::string_view command) const;

  // Handles one call. A call with another key is written to standard error and dropped: the
  // responder is left alone (and so answers kDropped when the caller lets it go). Returns false
  // for a dropped call.
  bool handle(IncomingCall call, Responder responder, App* app);

 private:
  std::string key_;
  CommandCheck check_;
  InvokeHandler handler_;
  ModuleLookup modules_;
};

}  // namespace shell

// The command channel's decisions, shared by every backend: the per-run invoke key, the check of a
// call's key, the access check, and the hand-off to the application's dispatcher or a shell module.
// A backend turns what its engine delivers into an IncomingCall (the caller's identity taken from
// the engine, never from the page) and hands it here with a responder.
//
// Main thread only, apart from the responder.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
// ("application/octet-stream", in any letter case), else its JSON text. Bytes that are not
// well-formed JSON are handed on as raw bytes, so a handler never sees JSON text that does not
// parse.
InvokeBody make_invoke_body(std::string_view content_type, std::vector<std::uint8_t> bytes);

// The command name from the percent-encoded path of a channel request (without its leading "/").
// Every "%" with two hex digits becomes its byte, a NUL included; any other "%" stays as it is.
std::string decode_command_name(std::string_view encoded);

// `text` with every byte outside printable ASCII, and the backslash, written as \xNN, so that a
// page cannot put line breaks or terminal controls into a diagnostic line.
std::string escape_for_log(std::string_view text);

// The command's name as an answer gives it: as sent, unless it holds a NUL or bytes that are not
// UTF-8, which no page could get back from the answer; such a name is written as escape_for_log
// writes it.
std::string name_for_answer(std::string_view command);

// Lets one diagnostic line a second through and counts the ones it holds back, so that no page
// can flood standard error. Time is passed in.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a line may be written at `now`. When it may, `left_out` is set to the number of lines
  // held back since the last one written.
  bool admit(Clock::time_point now, std::size_t& left_out);

 private:
  std::optional<Clock::time_point> last_;
  std::size_t held_back_ = 0;
};

class CommandChannel {
 public:
  using ModuleLookup = std::function<Service*(std::string_view module)>;
  using Now = std::function<LineLimiter::Clock::time_point()>;

  CommandChannel(std::string invoke_key, CommandCheck check, InvokeHandler handler, ModuleLookup modules,
                 Now now = &LineLimiter::Clock::now);

  // The lookup that finds a module among `services` by its name; `services` must outlive it.
  static ModuleLookup modules_of(const std::vector<std::shared_ptr<Service>>& services);

  const std::string& invoke_key() const { return key_; }

  // The decision on a call as soon as the engine has told who calls and what (`call.body` is not
  // looked at, so a backend asks this before it reads a body): the invoke key first, then the
  // access table. Nothing for a call with another key, which is dropped with a line on standard
  // error (at most one a second, with the number left out). A refusal carries its answer text.
  std::optional<config::AccessDecision> admit(const IncomingCall& call);

  // Hands a call on as `decision` (from admit) says: answers a refusal, or runs the module's or the
  // application's handler, answering "Command {} not found" for a command it does not know.
  void dispatch(IncomingCall call, config::AccessDecision decision, Responder responder, App* app);

  // admit, then dispatch. A dropped call's responder is left alone (and so answers kDropped when
  // the caller lets it go). Returns false for a dropped call.
  bool handle(IncomingCall call, Responder responder, App* app);

 private:
  std::string key_;
  CommandCheck check_;
  InvokeHandler handler_;
  ModuleLookup modules_;
  Now now_;
  LineLimiter wrong_key_lines_;
};

}  // namespace shell

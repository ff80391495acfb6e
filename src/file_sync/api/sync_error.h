// SyncError: the error of every operation of the file sync service client and of the engine, as a
// tagged variant whose kinds carry their own fields. error_code gives each kind's short code (the
// account status and the engine decide on it), error_message its text for the user. Plain values,
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/json.h"

namespace file_sync {

// No answer: no connection, a time-out, TLS, a request that could not be built, a body that could
// not be read, a content transfer that went wrong.
struct Offline {
  std::string message;
};

// HTTP 401: the service no longer knows this computer's key.
struct Revoked {};

// HTTP 403 from the documents-sync API.
struct NoAccess {};

// Any other answer the service refused, or an answer that was not what was asked for.
struct Api {
  std::string code;     // the answer's own "error", else the default for the status
  std::string message;  // the answer's own "message", else "Korvi answered {status}"
  platform::json::Value body;  // the parsed answer body, null when it was not JSON
  std::uint16_t status = 0;
};

// A local file-system failure (opening the file to upload).
struct Local {
  std::string message;
};

// The engine was asked to stop; never made by the service client.
struct Stopped {};

using SyncError = std::variant<Offline, Revoked, NoAccess, Api, Local, Stopped>;

// "offline", "revoked", "no_access", the Api's code, "local", "stopped".
std::string error_code(const SyncError& error);
// The message of Offline, Api and Local; fixed texts for the others.
std::string error_message(const SyncError& error);

// The Api code used for `status` when the answer names none: "not_found", "changed", "too_large",
// "locked", "storage_full", "server" (other 5xx), "refused" (the rest).
std::string default_api_code(std::uint16_t status);

// The kind's Api fields, when it is one.
inline const Api* as_api(const SyncError& error) { return std::get_if<Api>(&error); }

}  // namespace file_sync

/*
 * Turns an error variant into its short code or its user text by visiting it with one lambda per
 * kind, and picks a fallback code from an HTTP status. Kinds that carry their own text hand it
 * through; the others get fixed words.
 */
#include "file_sync/api/sync_error.h"

#include <fmt/format.h>

namespace file_sync {
namespace {

// Inherits the call operators of all the lambdas given, so overload resolution picks the branch by
// kind. As neither visit has a catch-all, a new kind in SyncError does not compile until it gets
// its branch.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string error_code(const SyncError& error) {
  return std::visit(Overloaded{
                        [](const Offline&) -> std::string { return "offline"; },
                        [](const Revoked&) -> std::string { return "revoked"; },
                        [](const NoAccess&) -> std::string { return "no_access"; },
                        [](const Api& api) -> std::string { return api.code; },
                        [](const Local&) -> std::string { return "local"; },
                        [](const Stopped&) -> std::string { return "stopped"; },
                    },
                    error);
}

std::string error_message(const SyncError& error) {
  return std::visit(Overloaded{
                        [](const Offline& e) -> std::string { return e.message; },
                        [](const Revoked&) -> std::string { return "This computer was removed."; },
                        [](const NoAccess&) -> std::string { return "No access to Documents in this workspace."; },
                        [](const Api& api) -> std::string { return api.message; },
                        [](const Local& e) -> std::string { return e.message; },
                        [](const Stopped&) -> std::string { return "Stopped."; },
                    },
                    error);
}

std::string default_api_code(std::uint16_t status) {
  switch (status) {
    case 404: return "not_found";
    case 409: return "changed";
    case 413: return "too_large";
    case 423: return "locked";
    case 507: return "storage_full";
    // Reached only by statuses without a case: 503 gives "server" and 418 "refused", while 507 has
    // already returned "storage_full".
    default: return status >= 500 ? "server" : "refused";
  }
}

}  // namespace file_sync

// The real updater service: the release document and the package over HTTP (libcurl through
// platform/http.h), minisign verification with libsodium, the install beside the running
// executable and the restart by exec. No toolkit.
//
// The check asks each configured endpoint in turn ("{{target}}" replaced by the platform target)
// until one answers: 204 means no update, 200 a release document, which is an update only when its
// version ranks above the running one. Release documents, packages and every redirect on the way
// are fetched over https only, or plain http from a loopback host (secure_update_url); a redirect
// never leads from https to http. Anything else fails the attempt with a line that says so. The
// client gives up on a connection that cannot be made in `connect_timeout` and on a transfer that
// stalls for `stall_timeout`, so no attempt hangs for ever.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "platform/http.h"
#include "shell/updater.h"

namespace shell::updater {

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;           // Base64 of the minisign public-key file; empty: nothing verifies
  std::string current_version;  // a semantic version
  std::string target;           // empty: platform_target()
  std::filesystem::path executable;  // what install replaces and restart starts; empty: the running one
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds stall_timeout{60};
  std::shared_ptr<platform::http::Client> client;  // null: a libcurl client of its own
};

std::shared_ptr<UpdaterService> make_updater_service(UpdaterOptions options);

}  // namespace shell::updater

namespace shell {

// The updater for the built-in configuration: its "updater" section (endpoints and public key) and
// its version.
std::shared_ptr<UpdaterService> make_updater_service(const config::BuiltInConfig& config);

}  // namespace shell

// The shell's updater: asks the configured endpoint whether a newer version of the application is
// offered, downloads its package and verifies the package's signature with the built-in public key,
// installs the package over the running executable and restarts into it.
//
// UpdaterService is the registered service (module name "updater"); the application gets an
// Updater from it for each attempt. The real one lives in shell/updater/updater_service.h (HTTP and
// signature checks, no toolkit); a scriptable fake in shell/fake/fake_updater.h.
//
// Threads: every member may be called from any thread; check, download and install block on the
// network or the disk, so callers run them off the main thread (the update thread does, on the
// async run time). One Updater is used by one attempt at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace shell {

// An update that the endpoint offers: a version greater than the running one.
struct Update {
  std::string version;          // the offered version, as the endpoint wrote it
  std::string current_version;  // the running version
  std::string download_url;     // where the package is
  std::string signature;        // the package's signature as the endpoint gave it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Every error is a text that says what failed; none holds a URL's query or signature text.
class Updater {
 public:
  virtual ~Updater() = default;

  // Asks the endpoint. No value: nothing newer is offered.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;

  // The package bytes, returned only after they verified against the update's signature with the
  // public key. Nothing is written anywhere.
  virtual std::expected<std::string, std::string> download(const Update& update) = 0;

  // Replaces the application on disk with `package`; on failure the installed program is untouched.
  virtual std::expected<void, std::string> install(const Update& update, std::string_view package) = 0;

  // Starts the installed executable in place of this process, with `args` (program path first).
  // Returns only when that could not be done.
  virtual std::expected<void, std::string> restart(std::span<const std::string> args) = 0;
};

class UpdaterService : public Service {
 public:
  std::string_view name() const override { return "updater"; }

  // An updater built from the configured endpoint, public key and running version; an error when
  // the configuration cannot make one.
  virtual std::expected<std::shared_ptr<Updater>, std::string> updater() = 0;
};

}  // namespace shell

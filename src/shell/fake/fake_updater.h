// A scriptable, recording updater for the update thread's tests. Each check takes the next
// scripted answer (no update once the script is used up); download, install and restart succeed
// unless told to fail. Every call is recorded, under the fake's mutex, so a test may read the
// record while another thread calls the updater.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/updater.h"

namespace shell::fake {

class FakeUpdaterService final : public UpdaterService,
                                 public Updater,
                                 public std::enable_shared_from_this<FakeUpdaterService> {
 public:
  std::expected<std::shared_ptr<Updater>, std::string> updater() override;

  std::expected<std::optional<Update>, std::string> check() override;
  std::expected<std::string, std::string> download(const Update& update) override;
  std::expected<void, std::string> install(const Update& update, std::string_view package) override;
  std::expected<void, std::string> restart(std::span<const std::string> args) override;

  // The next check's answer: an error text, no update, or an update offering `version`.
  void script_error(std::string error);
  void script_no_update();
  void script_update(std::string version);
  // While set, the operation fails with this text (and is still recorded).
  void fail_updater(std::optional<std::string> error);
  void fail_download(std::optional<std::string> error);
  void fail_install(std::optional<std::string> error);

  // "updater", "check", "download 1.2.0", "install 1.2.0 (package of 1.2.0)", "restart a b", in order.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::expected<std::optional<Update>, std::string>> script_;  // Guarded by mu_.
  std::optional<std::string> updater_failure_;                            // Guarded by mu_.
  std::optional<std::string> download_failure_;                           // Guarded by mu_.
  std::optional<std::string> install_failure_;                            // Guarded by mu_.
  std::vector<std::string> calls_;                                        // Guarded by mu_.
};

}  // namespace shell::fake

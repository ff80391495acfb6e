// Recording fakes of the shell's services (shell/services.h) for the application's unit tests. Each
// records what it was asked, under its own mutex, so tests may read the records while other threads
// call the service.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/services.h"

namespace shell::fake {

class FakeNotifications final : public NotificationService {
 public:
  void show(Notification notification) override;
  std::vector<Notification> shown() const;

 private:
  mutable std::mutex mu_;
  std::vector<Notification> shown_;  // Guarded by mu_.
};

class FakeOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view url_or_path) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& item) override;

  // What open() and reveal() were asked, in order.
  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;
  // While set, open() and reveal() fail with this text (and still record the request).
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;              // Guarded by mu_.
  std::vector<std::filesystem::path> revealed_;  // Guarded by mu_.
  std::optional<std::string> failure_;           // Guarded by mu_.
};

}  // namespace shell::fake

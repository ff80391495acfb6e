/*
 * Records notification and opener requests in vectors, each method holding its object's mutex
 * until it returns. The readers hand back copies, so a test can walk a snapshot while other
 * threads add to the originals.
 */
#include "shell/fake/fake_services.h"

namespace shell::fake {

void FakeNotifications::show(Notification notification) {
  std::lock_guard lock(mu_);
  shown_.push_back(std::move(notification));
}

std::vector<Notification> FakeNotifications::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::expected<void, std::string> FakeOpener::open(std::string_view url_or_path) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url_or_path);
  // The error is copied out, not consumed, so each later request fails too until
  // fail_with(std::nullopt).
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::expected<void, std::string> FakeOpener::reveal(const std::filesystem::path& item) {
  std::lock_guard lock(mu_);
  revealed_.push_back(item);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::filesystem::path> FakeOpener::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}

void FakeOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

}  // namespace shell::fake

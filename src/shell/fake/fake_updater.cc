/*
 * Acts as both the updater service and the updater it hands out, so the script, the failure texts
 * and the call record live in one object whichever interface is used. Each operation takes the
 * mutex and records its call before it looks for an answer, so failing calls leave a trace too.
 * Scripted check answers are used up in order, while a failure text stays in force until it is
 * replaced or cleared with nullopt.
 */
#include "shell/fake/fake_updater.h"

namespace shell::fake {

std::expected<std::shared_ptr<Updater>, std::string> FakeUpdaterService::updater() {
  std::lock_guard lock(mu_);
  calls_.push_back("updater");
  if (updater_failure_) return std::unexpected(*updater_failure_);
  // shared_from_this needs an object already owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  return std::shared_ptr<Updater>(shared_from_this());
}

std::expected<std::optional<Update>, std::string> FakeUpdaterService::check() {
  std::lock_guard lock(mu_);
  calls_.push_back("check");
  if (script_.empty()) return std::nullopt;
  auto answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

std::expected<std::string, std::string> FakeUpdaterService::download(const Update& update) {
  std::lock_guard lock(mu_);
  calls_.push_back("download " + update.version);
  if (download_failure_) return std::unexpected(*download_failure_);
  // The text carries the version so that install's record shows which package it was handed.
  return "package of " + update.version;
}

std::expected<void, std::string> FakeUpdaterService::install(const Update& update, std::string_view package) {
  std::lock_guard lock(mu_);
  calls_.push_back("install " + update.version + " (" + std::string(package) + ")");
  if (install_failure_) return std::unexpected(*install_failure_);
  return {};
}

std::expected<void, std::string> FakeUpdaterService::restart(std::span<const std::string> args) {
  std::lock_guard lock(mu_);
  std::string call = "restart";
  for (const auto& arg : args) call += " " + arg;
  calls_.push_back(std::move(call));
  return {};
}

void FakeUpdaterService::script_error(std::string error) {
  std::lock_guard lock(mu_);
  script_.push_back(std::unexpected(std::move(error)));
}

void FakeUpdaterService::script_no_update() {
  std::lock_guard lock(mu_);
  // An empty optional inside the expected is a successful check that found nothing, unlike the
  // unexpected value script_error queues.
  script_.push_back(std::optional<Update>{});
}

void FakeUpdaterService::script_update(std::string version) {
  std::lock_guard lock(mu_);
  Update update;
  update.version = std::move(version);
  update.current_version = "1.1.3";
  update.download_url = "https://updates.invalid/package";
  update.signature = "signature";
  script_.push_back(std::optional<Update>{std::move(update)});
}

void FakeUpdaterService::fail_updater(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  updater_failure_ = std::move(error);
}

void FakeUpdaterService::fail_download(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  download_failure_ = std::move(error);
}

void FakeUpdaterService::fail_install(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  install_failure_ = std::move(error);
}

std::vector<std::string> FakeUpdaterService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace shell::fake

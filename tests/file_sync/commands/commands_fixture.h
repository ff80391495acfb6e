// A fake shell with the application's dispatcher, a SyncShared over temporary folders, a fake secret
// store and a fake opener, and window "main" on a page of the service: the file-sync commands are
// called exactly as the page calls them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/handle_invoke.h"
#include "config/access.h"
#include "file_sync/commands/enable.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/settings/test_files.h"
#include "platform/keychain.h"
#include "shell/fake/fake_services.h"
#include "shell/fake/fake_shell.h"

namespace file_sync::testing {

inline constexpr std::string_view kAppOrigin = "https://app.korvi.test";
inline constexpr std::string_view kPage = "https://app.korvi.test/documents/sync?tab=1";
inline constexpr std::string_view kApiBase = "https://app.korvi.test/api";

// A key of the service's form, `length` bytes long.
inline std::string sync_key(std::size_t length = 24) {
  std::string key(sync_key_prefix());
  key.resize(std::max(length, key.size()), 'x');
  key.resize(length);
  return key;
}

// The arguments of one file_sync_enable call; each test changes what it is about.
struct EnableArgs {
  std::string token = sync_key();
  std::string api_base = std::string(kApiBase);
  std::int64_t device_id = 100;
  std::int64_t workspace_id = 7;
  std::string workspace_name = "Docs";
  std::int64_t user_id = 1;
  std::string user_name = "U";
  nlohmann::json conflict_label = nullptr;

  std::string json() const {
    nlohmann::json config = {{"token", token},         {"api_base", api_base},
                             {"device_id", device_id}, {"workspace_id", workspace_id},
                             {"workspace_name", workspace_name}, {"user_id", user_id},
                             {"user_name", user_name}, {"conflict_label", conflict_label}};
    return nlohmann::json{{"config", config}}.dump();
  }
};

inline Account account_of(std::string api_base, std::int64_t workspace_id, std::filesystem::path root,
                          std::int64_t device_id = 100) {
  Account account;
  account.device_id = device_id;
  account.api_base = std::move(api_base);
  account.workspace_id = workspace_id;
  account.workspace_name = "Docs";
  account.user_id = 1;
  account.user_name = "U";
  account.root = std::move(root);
  return account;
}

// Admits every file-sync command from window "main", whatever the page, so that pages of other
// origins can be tried too.
inline config::AccessDecision admit_file_sync(std::string_view command, const config::CallOrigin&,
                                              std::string_view window, std::string_view) {
  if (window == "main" && command.starts_with("file_sync_")) return config::AppCall{std::string(command), {}};
  return config::RefusedCall{config::not_allowed_by_acl(command)};
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // The login item goes into this test's folders.
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
  }

  // Builds the shell; the accounts are what file-sync.json held at start.
  void start(std::vector<Account> accounts = {}, bool manage_sync = true) {
    shared_ = std::make_shared<SyncShared>(data_dir(), home(), std::string(kAppOrigin), std::move(accounts));
    shell::AppBuilder builder;
    builder.service(opener_).command_check(admit_file_sync).invoke_handler(app::handle_invoke);
    if (manage_sync) builder.manage(shared_);
    builder.manage(std::shared_ptr<platform::Keychain>(keychain_));
    auto built = shell::fake::FakeShell::build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    shell_ = std::move(*built);
    shell::WindowOptions main;
    main.label = "main";
    main.url = std::string(kPage);
    ASSERT_TRUE(shell_->create_window(main));
  }

  // The answer as the page sees it: the result's JSON text, or "! " and the error's JSON text.
  std::string run(std::string_view command, std::string args = "{}", std::string_view page = kPage) {
    shell_->fake_window("main")->commit(std::string(page));
    auto answer = shell_->invoke(command, std::move(args));
    if (!answer) return "(no answer)";
    if (answer->kind == shell::Answer::Kind::kError) return "! " + answer->json;
    return answer->json;
  }
  // The error text of a failed call, unquoted ("" when it succeeded).
  std::string error_of(std::string_view command, std::string args = "{}", std::string_view page = kPage) {
    const std::string answer = run(command, std::move(args), page);
    if (!answer.starts_with("! ")) return "";
    return nlohmann::json::parse(answer.substr(2)).get<std::string>();
  }
  std::string enable(const EnableArgs& args, std::string_view page = kPage) {
    return run("file_sync_enable", args.json(), page);
  }

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path korvi() const { return home() / "Korvi"; }
  std::vector<Account> shared_accounts() { return shared_->accounts.copy(); }
  bool woken() { return shared_->wake.copy().wake_now; }
  void clear_wake() { shared_->wake.lock()->wake_now = false; }

  TempDir tmp_;
  std::shared_ptr<platform::FakeKeychain> keychain_ = std::make_shared<platform::FakeKeychain>();
  std::shared_ptr<shell::fake::FakeOpener> opener_ = std::make_shared<shell::fake::FakeOpener>();
  std::shared_ptr<SyncShared> shared_;
  std::unique_ptr<shell::fake::FakeShell> shell_;
};

}  // namespace file_sync::testing

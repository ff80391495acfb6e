// The application as its start-up builds it, on FakeShell: the dispatcher, the setup hook and the
// close hook registered, the recording notification service and opener, the real access table for
// the built-in origin, and HOME and the XDG folders in a fresh temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/handle_invoke.h"
#include "app/setup.h"
#include "texts/texts.h"
#include "config/access.h"
#include "config/app_config.h"
#include "local_files/local_files.h"
#include "platform/json.h"
#include "shell/fake/fake_services.h"
#include "shell/fake/fake_shell.h"

namespace app::testing {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvi-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* sub : {"home", "data", "config"}) std::filesystem::create_directories(dir_ / sub);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    texts::set_app_language("en");
  }
  void TearDown() override {
    // Setup started the threads "file-sync" and "tray", which keep the application for the rest of
    // the process, as in the real program: the application is never torn down.
    keep_for_the_process(std::move(shell_));
    texts::set_app_language("en");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string origin() { return config::compiled_build_settings().app_origin; }
  static std::string home_url() { return origin() + "/home"; }
  std::filesystem::path data_dir() const { return dir_ / "data" / "com.korvi.chat"; }

  // Builds the application with these process arguments (program path first); runs setup unless
  // told not to.
  void start(std::vector<std::string> args = {"/usr/bin/korvi"}, bool run_setup = true) {
    auto table = config::build_command_access_table(origin());
    ASSERT_TRUE(table.has_value()) << table.error();
    table_ = std::make_unique<config::CommandAccessTable>(std::move(*table));
    shell::AppBuilder builder;
    builder.manage(std::make_shared<local_files::LocalFiles>());
    builder.service(notifications_);
    builder.service(opener_);
    builder.invoke_handler(handle_invoke);
    builder.setup([](shell::App& app) { return setup_app(app); });
    builder.on_window_event(on_close_requested);
    builder.identifier("com.korvi.chat").command_check(shell::check_with_table(*table_)).args(std::move(args));
    keep_for_the_process(std::move(shell_));  // an earlier one stays, as TearDown explains
    auto built = shell::fake::FakeShell::build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    shell_ = std::move(*built);
    shell_->set_run_event_handler(on_run_event);
    if (run_setup) {
      auto setup = shell_->run_setup();
      ASSERT_TRUE(setup.has_value()) << setup.error();
    }
  }

  std::shared_ptr<shell::fake::FakeWindow> main_window() { return shell_->fake_window("main"); }

  // The answer to a call from the start page in window "main", as the page sees it: the JSON text
  // of a success, or "error: " and the message.
  std::string call(std::string_view command, std::string json_args = "{}") {
    return describe(shell_->invoke(command, std::move(json_args), from_home()));
  }
  std::string call_bytes(std::string_view command, std::vector<std::uint8_t> bytes) {
    return describe(shell_->invoke_bytes(command, std::move(bytes), from_home()));
  }
  static shell::fake::CallOptions from_home() {
    shell::fake::CallOptions options;
    options.origin = config::CallOrigin::remote(home_url());
    return options;
  }

  std::filesystem::path dir_;
  std::shared_ptr<shell::fake::FakeNotifications> notifications_ = std::make_shared<shell::fake::FakeNotifications>();
  std::shared_ptr<shell::fake::FakeOpener> opener_ = std::make_shared<shell::fake::FakeOpener>();
  std::unique_ptr<config::CommandAccessTable> table_;
  std::unique_ptr<shell::fake::FakeShell> shell_;

 private:
  static void keep_for_the_process(std::unique_ptr<shell::fake::FakeShell> shell) {
    static auto* kept = new std::vector<std::unique_ptr<shell::fake::FakeShell>>;
    if (shell) kept->push_back(std::move(shell));
  }
  static std::string describe(const std::optional<shell::Answer>& answer) {
    if (!answer) return "no answer";
    switch (answer->kind) {
      case shell::Answer::Kind::kJson:
        return answer->json;
      case shell::Answer::Kind::kError: {
        auto value = platform::json::parse(answer->json);
        const std::string* text = value ? value->as_string() : nullptr;
        return "error: " + (text ? *text : answer->json);
      }
      case shell::Answer::Kind::kBytes:
        return "bytes";
      case shell::Answer::Kind::kDropped:
        return "dropped";
    }
    return "?";
  }
};

}  // namespace app::testing

// CommandShell: a FakeShell wired as start-up wires the real one for commands: the application's
// dispatcher behind an access check that admits every call, a recording opener, an empty
// LocalFiles, and window "main" on the service's page with the download handler and the navigation
// filter. Tests call commands exactly as the page
// does and read what reached the opener and the window. Header only; link korvi_app and
// korvi_shell_fake.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/handle_invoke.h"
#include "app/navigation.h"
#include "download/download.h"
#include "platform/json.h"
#include "local_files/local_files.h"
#include "shell/fake/fake_services.h"
#include "shell/fake/fake_shell.h"

namespace test_support {

inline constexpr const char* kTestHome = "https://korvi.test/home";
inline constexpr const char* kTestOrigin = "https://korvi.test";

struct CommandShell {
  std::shared_ptr<shell::fake::FakeOpener> opener = std::make_shared<shell::fake::FakeOpener>();
  std::shared_ptr<local_files::LocalFiles> local = std::make_shared<local_files::LocalFiles>();
  std::unique_ptr<shell::fake::FakeShell> shell;
  std::shared_ptr<shell::fake::FakeWindow> window;

  // `with_local`: register LocalFiles (start-up always does; a test of the lookup's failure not).
  explicit CommandShell(bool with_local = true) {
    shell::AppBuilder builder;
    builder.identifier("com.korvi.chat")
        .service(opener)
        .command_check([](std::string_view command, const config::CallOrigin&, std::string_view,
                          std::string_view) -> config::AccessDecision {
          return config::AppCall{std::string(command), {}};
        })
        .invoke_handler(app::handle_invoke);
    if (with_local) builder.manage(local);
    auto built = shell::fake::FakeShell::build(std::move(builder));
    EXPECT_TRUE(built.has_value());
    shell = std::move(*built);
    shell::WindowOptions options;
    options.label = "main";
    options.url = kTestHome;
    shell::App* app = shell.get();
    options.on_download = [app](shell::Window& window, shell::DownloadEvent& event) {
      return download::on_download(*app, window, event);
    };
    options.on_navigation = [app](const platform::url::Url& url, const shell::NavigationSource& source) {
      return app::on_navigation(*app, url, source, kTestOrigin);
    };
    auto made = shell->create_window(options);
    EXPECT_TRUE(made.has_value());
    window = shell->fake_window("main");
    window->commit(kTestHome);
  }

  // The answer as one line: "ok <json>", "bytes <n>", "error <message>" or "none".
  static std::string describe(const std::optional<shell::Answer>& answer) {
    if (!answer) return "none";
    switch (answer->kind) {
      case shell::Answer::Kind::kJson: return "ok " + answer->json;
      case shell::Answer::Kind::kBytes: return "bytes " + std::to_string(answer->bytes.size());
      case shell::Answer::Kind::kError: {
        auto text = unquote(answer->json);
        return "error " + text;
      }
      case shell::Answer::Kind::kDropped: return "dropped";
    }
    return "none";
  }

  std::string call(std::string_view command, std::string json_args, const shell::fake::CallOptions& options = {}) {
    return describe(shell->invoke(command, std::move(json_args), options));
  }
  std::string call_bytes(std::string_view command, std::vector<std::uint8_t> bytes,
                         const shell::fake::CallOptions& options = {}) {
    return describe(shell->invoke_bytes(command, std::move(bytes), options));
  }

 private:
  // An error answer is a JSON string; tests compare its text.
  static std::string unquote(const std::string& json) {
    auto value = platform::json::read_text<std::string>(json);
    return value ? *value : json;
  }
};

}  // namespace test_support

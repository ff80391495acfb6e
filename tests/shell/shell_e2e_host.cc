// The real GTK shell with a small test dispatcher, for the end-to-end tests. It opens window "main"
// (or another label) on --url and checks calls against the real access table built for --origin.
// It reports on standard output what reached the dispatcher and how the window was made, so the
// tests can see what the pages could not.
//
//   shell_e2e_host --origin=http://127.0.0.1:PORT --url=URL [--hidden] [--label=L] [--script=FILE]...
//                  [--local-page=FILE | --embedded-assets] [--max-body=BYTES] [--max-in-flight=BYTES]
//                  [--api-script=FILE]... [--fail-setup] [DOCUMENT]...
//
// The shell's page API scripts are the application context's; --api-script adds a file to the
// context's list.
//
// A call of set_app_language with {"lang": "quit:N"} asks the loop, from another thread, to end
// with exit code N (once it has ended, another thread asks the main thread for work); with {"lang": "close"} it asks the calling window to close (the host's close
// hook hides it instead). {"lang": "hold", ...} is kept unanswered until a call with
// {"lang": "release"} answers every held call with "released". Other calls are echoed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/handle_invoke.h"
#include "config/access.h"
#include "config/app_config.h"
#include "config/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin;
  std::string local_page;
  bool embedded_assets = false;
  bool fail_setup = false;
  shell::WindowOptions options;
  options.label = "main";
  options.title = "Korvi";
  options.size = {1200, 800};
  options.min_size = shell::Size{480, 600};
  options.user_agent = "KorviChat/1.0 (Desktop)";
  shell::gtk::GtkOptions gtk_options;
  std::vector<std::string> args(argv, argv + argc);
  for (const std::string& arg : args) {
    auto value = [&](std::string_view flag) { return arg.substr(flag.size()); };
    if (arg.starts_with("--origin=")) origin = value("--origin=");
    if (arg.starts_with("--url=")) options.url = value("--url=");
    if (arg.starts_with("--label=")) options.label = value("--label=");
    if (arg.starts_with("--script=")) options.page_scripts.push_back(read_text(value("--script=")));
    if (arg.starts_with("--local-page=")) local_page = read_text(value("--local-page="));
    if (arg.starts_with("--max-body=")) gtk_options.max_call_body = std::stoul(value("--max-body="));
    if (arg.starts_with("--max-in-flight=")) gtk_options.max_bytes_in_flight = std::stoul(value("--max-in-flight="));
    if (arg == "--hidden") options.visible = false;
    if (arg == "--embedded-assets") embedded_assets = true;
    if (arg == "--fail-setup") fail_setup = true;
  }

  auto context = config::build_app_context(config::BuildSettings{origin, ""}, config::embedded_asset_table());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 2;
  }
  std::vector<std::string> api_scripts;  // outlives the app, whose scripts point into it
  for (const std::string& arg : args) {
    if (arg.starts_with("--api-script=")) api_scripts.push_back(read_text(arg.substr(13)));
  }
  for (const auto& text : api_scripts) context->global_api_scripts.push_back(config::GlobalApiScript{"probe", text});

  std::vector<shell::Responder> held;
  shell::AppBuilder builder;
  builder.identifier("com.korvi.chat")
      .args(args)
      .command_check(shell::check_with_table(context->access_table))
      .global_api_scripts(context->global_api_scripts)
      .assets([local_page, embedded_assets, assets = config::embedded_asset_table()](
                  std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        if (embedded_assets) return assets.get(path);
        if (path != "/index.html" || local_page.empty()) return std::nullopt;
        return std::vector<std::uint8_t>(local_page.begin(), local_page.end());
      })
      .invoke_handler([&held](shell::InvokeRequest& call) {
        auto window = call.app->window(call.window_label);
        std::string body = call.body.raw                     ? std::string("<bytes>")
                           : call.body.json.size() <= 4096 ? call.body.json
                                                             : "<" + std::to_string(call.body.json.size()) + " bytes>";
        say("dispatched " + call.command + " origin=" + (call.origin.is_local() ? "local" : "remote:" + call.origin.url) +
            " window=" + call.window_label + " url=" + (window ? window->url() : "") + " body=" + body);
        if (call.command == "set_app_language" && call.body.json.starts_with(R"({"lang":"hold")")) {
          held.push_back(call.responder);
          return true;
        }
        if (call.command == "set_app_language" && call.body.json == R"({"lang":"release"})") {
          for (auto& responder : held) responder.resolve_json(R"("released")");
          held.clear();
        }
        if (call.command == "set_app_language") {
          if (auto at = call.body.json.find("\"quit:"); at != std::string::npos) {
            int code = std::atoi(call.body.json.c_str() + at + 6);
            std::thread([app = call.app, code] {
              bool on_main = false;
              app->post_and_wait([&] { on_main = app->on_main_thread(); });
              say(std::string("post_and_wait ran on the main thread: ") + (on_main ? "yes" : "no"));
              app->exit(code);
            }).detach();
          }
          if (call.body.json == R"({"lang":"close"})" && window) {
            auto closed = window->close();
            say(std::string("close asked: ") + (closed ? "ok" : closed.error().to_string()));
          }
          if (call.body.raw) {
            call.responder.reject("raw body");
          } else {
            call.responder.resolve_json(call.body.json);
          }
          return true;
        }
        if (call.command == "local_file_write") {
          std::string id(shell::find_header(call.headers, "x-korvi-file-id").value_or(""));
          std::vector<std::uint8_t> out(id.begin(), id.end());
          out.push_back(':');
          out.insert(out.end(), call.body.bytes.begin(), call.body.bytes.end());
          call.responder.resolve_bytes(std::move(out));
          return true;
        }
        if (call.command == "office_download") {
          // Answers from another thread, as the real download does.
          std::thread([responder = call.responder, body = call.body.json] { responder.resolve_json(body); }).detach();
          return true;
        }
        return app::handle_invoke(call);
      })
      .setup([options, fail_setup](shell::App& app) -> std::expected<void, std::string> {
        if (fail_setup) return std::unexpected(std::string("no home folder"));
        auto window = app.create_window(options);
        if (!window) return std::unexpected(window.error().to_string());
        auto size = (*window)->inner_size();
        auto title = (*window)->title();
        auto visible = (*window)->is_visible();
        if (!size || !title || !visible) return std::unexpected(std::string("window queries failed"));
        std::ostringstream line;
        line << "window label=" << (*window)->label() << " title=" << *title << " size=" << size->width << "x"
             << size->height << " visible=" << (*visible ? 1 : 0);
        say(line.str());
        return {};
      })
      .on_window_event([](shell::Window& window, shell::WindowEvent& event) {
        if (event.kind == shell::WindowEvent::Kind::kCloseRequested) {
          auto hidden = window.hide();
          auto visible = window.is_visible();
          say("close requested for " + window.label() + ", hidden: " + (hidden && visible && !*visible ? "yes" : "no"));
          event.prevent_close();
        }
      });

  auto app = shell::gtk::build(std::move(builder), gtk_options);
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 2;
  }
  return (*app)->run([](shell::App& app, const shell::RunEvent& event) {
    static constexpr const char* kNames[] = {"ready", "opened", "reopen", "exit_requested", "exit"};
    std::string line = std::string("run event ") + kNames[static_cast<int>(event.kind)];
    for (const auto& url : event.urls) line += " " + url;
    if (event.kind == shell::RunEvent::Kind::kExitRequested || event.kind == shell::RunEvent::Kind::kExit) {
      line += " " + std::to_string(event.exit_code);
    }
    say(line);
    if (event.kind == shell::RunEvent::Kind::kExit) {
      // A thread that asks the main thread for work once the loop is over must not wait for ever.
      std::thread([&app] { app.post_and_wait([] { say("ran after the loop"); }); }).join();
      say("post_and_wait after the loop returned");
    }
  });
}

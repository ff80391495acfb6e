/*
 * Collects what an application registers before it is built, and supplies the parts of App that
 * need no toolkit. Services and hooks go into one ordered list, from which the getters later pick
 * every service but only the last hook of each kind. The App members here cover waiting for the
 * main thread, refusals for shells without a tray, and the data and download folders, which both
 * build on home_dir. Command-line documents are turned into file URLs by path text alone, without
 * touching the files.
 */
#include "shell/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <vector>

namespace shell {

AppBuilder& AppBuilder::service(std::shared_ptr<Service> service) {
  // All kinds of registration share this list, so the order between services and hooks is kept as
  // well as the order within a kind.
  registrations_.emplace_back(std::move(service));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  registrations_.emplace_back(std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  registrations_.emplace_back(std::move(hook));
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  registrations_.emplace_back(std::move(hook));
  return *this;
}

AppBuilder& AppBuilder::identifier(std::string identifier) {
  identifier_ = std::move(identifier);
  return *this;
}

AppBuilder& AppBuilder::command_check(CommandCheck check) {
  check_ = std::move(check);
  return *this;
}

AppBuilder& AppBuilder::assets(AssetLookup lookup) {
  assets_ = std::move(lookup);
  return *this;
}

AppBuilder& AppBuilder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

AppBuilder& AppBuilder::global_api_scripts(std::vector<config::GlobalApiScript> scripts) {
  global_api_scripts_ = std::move(scripts);
  return *this;
}

std::vector<config::GlobalApiScript> AppBuilder::global_api_scripts() const {
  // A list that was set but is empty still counts as set and yields no scripts; the built-in ones
  // serve only when nothing was set.
  return global_api_scripts_ ? *global_api_scripts_ : config::shell_global_api_scripts();
}

namespace {

// Each later match overwrites the earlier one. With no match the result is an empty function,
// which throws if called, so test it first.
template <class T>
T last_of(const std::vector<AppBuilder::Registration>& registrations) {
  T found;
  for (const auto& registration : registrations) {
    if (const T* hook = std::get_if<T>(&registration)) found = *hook;
  }
  return found;
}

}  // namespace

InvokeHandler AppBuilder::invoke_handler() const { return last_of<InvokeHandler>(registrations_); }
SetupHook AppBuilder::setup_hook() const { return last_of<SetupHook>(registrations_); }
WindowEventHook AppBuilder::window_event_hook() const { return last_of<WindowEventHook>(registrations_); }

std::vector<std::shared_ptr<Service>> AppBuilder::services() const {
  std::vector<std::shared_ptr<Service>> out;
  for (const auto& registration : registrations_) {
    if (const auto* service = std::get_if<std::shared_ptr<Service>>(&registration)) out.push_back(*service);
  }
  return out;
}

CommandCheck check_with_table(const config::CommandAccessTable& table) {
  return [&table](std::string_view command, const config::CallOrigin& origin, std::string_view window_label,
                  std::string_view webview_label) {
    return config::decide_command_access(table, command, origin, window_label, webview_label);
  };
}

std::expected<std::filesystem::path, platform::Error> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and 16384 bytes are used then. An entry that does not
  // fit makes getpwuid_r return an error code, which is passed on below.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
  if (rc != 0) return std::unexpected(platform::error_from_errno(rc, "look up the home folder"));
  // A user without an entry is no failure to getpwuid_r: it returns 0 and leaves result null, so
  // this needs its own test.
  if (result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::unexpected(
        platform::make_error(platform::ErrorKind::kNotFound, "no home folder", "look up the home folder"));
  }
  // pw_dir points into buffer, so its text must be copied into the path before this function
  // returns.
  return std::filesystem::path(result->pw_dir);
}

void App::post_and_wait(std::function<void()> task) {
  // Queueing from the main thread would wait for a task that only this same thread can run.
  if (on_main_thread()) {
    task();
    return;
  }
  // The promise goes with the task: when the task is dropped unrun (the loop has ended), the
  // promise breaks and the wait ends instead of lasting for ever.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Moving `done` leaves the closure as the promise's only owner; a reference kept in this
  // function would stop the promise from breaking. It is a shared pointer because std::function
  // needs a copyable closure.
  post([task = std::move(task), done = std::move(done)] {
    task();
    done->set_value();
  });
  // wait() returns for a kept and a broken promise alike, whereas get() would throw on the broken
  // one.
  finished.wait();
}

namespace {

platform::Error no_tray(std::string_view what) {
  return platform::make_error(platform::ErrorKind::kUnsupported, "this shell has no tray", what);
}

}  // namespace

std::expected<std::shared_ptr<Menu>, platform::Error> App::new_menu() { return std::unexpected(no_tray("new menu")); }

std::expected<std::shared_ptr<MenuItem>, platform::Error> App::new_menu_item(std::string /*id*/,
                                                                              std::string /*label*/,
                                                                              bool /*enabled*/) {
  return std::unexpected(no_tray("new menu item"));
}

std::expected<std::shared_ptr<MenuItem>, platform::Error> App::new_separator() {
  return std::unexpected(no_tray("new separator"));
}

std::expected<Image, platform::Error> App::image_from_png(std::span<const std::uint8_t> png) {
  return read_png_header(png);
}

std::expected<std::shared_ptr<TrayIcon>, platform::Error> App::create_tray_icon(TrayIconOptions /*options*/) {
  return std::unexpected(no_tray("create tray icon"));
}

std::shared_ptr<TrayIcon> App::tray_by_id(std::string_view /*id*/) { return nullptr; }

std::expected<std::filesystem::path, platform::Error> App::app_data_dir() const {
  std::filesystem::path base;
  // An empty or relative XDG_DATA_HOME is ignored. With /data and the identifier org.demo the
  // result is /data/org.demo; the folder is not created here.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    base = *home / ".local" / "share";
  }
  return base / identifier_;
}

namespace {

// The path without "." and ".." steps and without a trailing separator, to compare folders by.
std::filesystem::path folder_form(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // Normalizing keeps a trailing slash as an empty file name, so /home/u/ is cut to /home/u here,
  // while / stays as it is.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::filesystem::path App::download_dir() const {
  if (auto home = home_dir()) {
    // The settings name the home folder itself for a kind of folder the user does not want.
    if (auto chosen = user_download_dir(); chosen && chosen->is_absolute() && folder_form(*chosen) != folder_form(*home)) {
      return *chosen;
    }
    return *home / "Downloads";
  }
  // Reached only when no home folder was found.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

namespace {

std::string file_url_for(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are read as unsigned so that those above 127 index kHex with 8 to 15 and not with a
  // negative number. A space (32) becomes %20, since 32 >> 4 is 2 and 32 & 15 is 0.
  for (unsigned char c : path.string()) {
    // The slash stays as the separator of folders, and a percent sign in a name is itself encoded,
    // as %25.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

}  // namespace

std::vector<std::string> document_urls_from_args(const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is skipped too; a document whose name begins with a dash can be given as ./-name.
    if (arg.empty() || arg.front() == '-') continue;
    std::filesystem::path path(arg);
    if (path.is_relative()) path = cwd / path;
    urls.push_back(file_url_for(path.lexically_normal()));
  }
  return urls;
}

}  // namespace shell

// Helpers of the end-to-end tests: child processes with their output in files, waiting for a
// condition with a deadline, a session bus of a test's own with python3-dbusmock servers on it, and
// the tray icon and its exported menu as a panel sees them on that bus. Header only; a test that
// uses the bus links GIO.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_home.h"

extern char** environ;

namespace test_support::e2e {

inline constexpr std::chrono::seconds kTimeout{60};

// Polls `ready` until it holds or `timeout` has passed; true when it held.
template <class F>
bool eventually(F ready, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How often `what` occurs in `text`, side by side occurrences counted apart.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// This process's environment without the variables whose entries start with one of `dropped`.
inline std::vector<std::string> environment_without(std::initializer_list<std::string_view> dropped) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (auto prefix : dropped) keep = keep && !entry.starts_with(prefix);
    if (keep) env.emplace_back(entry);
  }
  return env;
}

// The GLib critical warnings in `err` (a program's standard error) that the program itself
// printed, one per line. WebKit's helper processes write to the same stream, and their own
// warnings (printed as "(WebKitWebProcess:pid): ...") are left out.
inline std::vector<std::string> own_criticals(std::string_view err) {
  std::vector<std::string> out;
  while (!err.empty()) {
    const auto end = err.find('\n');
    const std::string_view line = err.substr(0, end);
    err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
    if (line.find("CRITICAL") != std::string_view::npos && !line.starts_with("(WebKit")) out.emplace_back(line);
  }
  return out;
}

// `env` with HOME and the XDG folders in fresh folders below `dir` (home, config, data, cache and
// run, the last private as a runtime folder must be).
inline std::vector<std::string> with_home_in(const std::filesystem::path& dir, const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) out.push_back(entry);
  }
  for (auto [key, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                          {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(dir / sub);
    out.push_back(std::string(key) + "=" + (dir / sub).string());
  }
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  return out;
}

struct ProcessOptions {
  std::filesystem::path cwd = {};  // empty: this process's
  // A process group of its own, so that what it starts ends with it.
  bool own_group = false;
};

// A child process (argv[0] looked up on PATH) with its standard output and error in the files
// `out_prefix`.out and `out_prefix`.err. Ended with SIGTERM, then SIGKILL, when it goes away.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& out_prefix, ProcessOptions options = {})
      : out_(out_prefix.string() + ".out"), err_(out_prefix.string() + ".err"), own_group_(options.own_group) {
    auto pointers = [](const std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
      out.push_back(nullptr);
      return out;
    };
    auto argv_ptrs = pointers(argv);
    auto env_ptrs = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group_) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, argv_ptrs.data(), env_ptrs.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ <= 0) return;
    const pid_t target = own_group_ ? -pid_ : pid_;
    if (!status_) {
      kill(target, SIGTERM);
      if (!wait_exit(std::chrono::seconds(5))) {
        kill(target, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    // What the process started and left behind.
    if (own_group_) kill(target, SIGKILL);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The exit code once the process has ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kTimeout) {
    eventually([&] { return !alive(); }, timeout);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout = kTimeout) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
  }
  bool wait_err(const std::string& text, std::chrono::milliseconds timeout = kTimeout) const {
    return eventually([&] { return err().find(text) != std::string::npos; }, timeout);
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  bool own_group_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An X server of the test's own (Xvfb), so that input sent to its screen reaches the windows of
// this test's programs and not those of another test that runs at the same time.
class XServer {
 public:
  XServer(const std::vector<std::string>& env, const std::filesystem::path& dir)
      : process_({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, env, dir / "xvfb") {
    if (!process_.wait_output("\n")) return;
    std::string number = process_.out();
    name_ = ":" + number.substr(0, number.find('\n'));
  }

  bool started() const { return !name_.empty(); }
  // The display's name (":N"); empty when the server did not start.
  const std::string& name() const { return name_; }
  std::string err() const { return process_.err(); }
  // `env` with DISPLAY naming this server.
  std::vector<std::string> on_it(std::vector<std::string> env) const {
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    env.push_back("DISPLAY=" + name_);
    return env;
  }

 private:
  Process process_;
  std::string name_;
};

// A session bus of the test's own (a dbus-daemon with its files below `dir`), so that tests running
// side by side never share names or signals.
class Bus {
 public:
  explicit Bus(const std::filesystem::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        daemon_({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--nopidfile",
                 "--address=" + address_},
                environment_without({"DBUS_SESSION_BUS_ADDRESS="}), dir / "dbus-daemon") {
    eventually([&] {
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      return connection_ != nullptr;
    });
  }
  ~Bus() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::string& address() const { return address_; }
  bool connected() const { return connection_ != nullptr; }
  GDBusConnection* connection() const { return connection_; }

  // `base` (by default this process's environment) with this bus as the session bus.
  std::vector<std::string> env(std::vector<std::string> base = environment_without({})) const {
    std::vector<std::string> out;
    for (auto& entry : base) {
      if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) out.push_back(std::move(entry));
    }
    out.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return out;
  }

  // The reply of one call (nullptr on an error, whose text goes to `error_text` when given); the
  // caller unrefs it.
  GVariant* call_raw(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& method, GVariant* params, std::string* error_text = nullptr) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), iface.c_str(),
                                                  method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                  nullptr, &error);
    if (reply == nullptr) {
      if (error_text != nullptr) *error_text = error->message;
      g_error_free(error);
    }
    return reply;
  }

  // The printed reply of one call, or the error's text after "error: ".
  std::string call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params) const {
    std::string why;
    GVariant* reply = call_raw(dest, path, iface, method, params, &why);
    if (reply == nullptr) return "error: " + why;
    gchar* text = g_variant_print(reply, FALSE);
    std::string out(text);
    g_free(text);
    g_variant_unref(reply);
    return out;
  }

  bool has_owner(const std::string& name) const {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", name.c_str())) == "(true,)";
  }

  // The unique names on the bus of the connections of process `pid`.
  std::vector<std::string> names_of(pid_t pid) const {
    std::vector<std::string> out;
    GVariant* names = call_raw("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                               nullptr);
    if (names == nullptr) return out;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = call_raw("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", g_variant_new("(s)", name));
      if (owner == nullptr) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<pid_t>(owner_pid) == pid) out.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return out;
  }

 private:
  std::string address_;
  Process daemon_;
  GDBusConnection* connection_ = nullptr;
};

// The signals `iface`.`member` on a bus, printed, in the order they came.
class Signals {
 public:
  Signals(const Bus& bus, const char* iface, const char* member) : connection_(bus.connection()) {
    id_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, iface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* self = static_cast<Signals*>(data);
          gchar* text = g_variant_print(params, FALSE);
          std::lock_guard lock(self->mu_);
          self->received_.emplace_back(text);
          g_free(text);
        },
        this, nullptr);
    // The match rule is in place once a later call has come back.
    bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr);
  }
  ~Signals() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // What came so far; the signals are taken in on the default main context, which this runs.
  std::vector<std::string> received() {
    while (g_main_context_iteration(g_main_context_default(), FALSE)) {
    }
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  GDBusConnection* connection_;
  guint id_ = 0;
  std::mutex mu_;
  std::vector<std::string> received_;  // Guarded by mu_.
};

// A python3-dbusmock server from a template (a name of dbusmock's own or a file, see
// mock_template), on `bus` under `bus_name`, logging the calls it gets.
class Mock {
 public:
  // `parameters`: the template's parameters as JSON text, none when empty.
  Mock(const Bus& bus, const std::filesystem::path& dir, const std::string& name, const std::string& template_name,
       const std::string& bus_name, const std::string& parameters = {})
      : log_(dir / (name + ".log")), process_(command(template_name, log_, parameters), bus.env(), dir / name) {
    ready_ = eventually([&] { return bus.has_owner(bus_name); });
  }
  bool ready() const { return ready_; }
  std::string log() const { return read_text(log_); }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = kTimeout) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
  }

 private:
  static std::vector<std::string> command(const std::string& template_name, const std::filesystem::path& log,
                                          const std::string& parameters) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", template_name,
                                     "-l", log.string()};
    if (!parameters.empty()) argv.insert(argv.end(), {"-p", parameters});
    return argv;
  }

  std::filesystem::path log_;
  Process process_;
  bool ready_ = false;
};

// One of the templates in tests/shell/dbus_mocks ("status_notifier_watcher.py").
inline std::string mock_template(const std::string& name) {
  return (std::filesystem::path(KORVI_SOURCE_DIR) / "tests/shell/dbus_mocks" / name).string();
}

// A StatusNotifier item as a panel finds it: the connection that exported it and its object path.
struct TrayItem {
  std::string name;
  std::string path;
};

// The item that process `pid` registered with the mocked watcher `watcher`, once it has.
inline std::optional<TrayItem> registered_tray_item(const Bus& bus, const Mock& watcher, pid_t pid) {
  constexpr std::string_view kCall = "RegisterStatusNotifierItem \"";
  if (!watcher.wait_log(std::string(kCall))) return std::nullopt;
  const std::string log = watcher.log();
  const auto at = log.find(kCall) + kCall.size();
  const std::string path = log.substr(at, log.find('"', at) - at);
  for (const auto& name : bus.names_of(pid)) {
    GVariant* menu = bus.call_raw(name, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (menu == nullptr) continue;
    g_variant_unref(menu);
    return TrayItem{name, path};
  }
  return std::nullopt;
}

// A property of the item's org.kde.StatusNotifierItem interface, printed: "(<'Korvi'>,)".
inline std::string tray_property(const Bus& bus, const TrayItem& item, const char* key) {
  return bus.call(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", key));
}

// An entry of the exported menu (com.canonical.dbusmenu) that the panel shows.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
};

// The object path of the item's exported menu ("" when it cannot be read).
inline std::string tray_menu_path(const Bus& bus, const TrayItem& item) {
  GVariant* menu = bus.call_raw(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (menu == nullptr) return "";
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  std::string path = g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(boxed, nullptr) : "";
  g_variant_unref(boxed);
  g_variant_unref(menu);
  return path;
}

// The visible top-level entries of the item's exported menu, in order; empty when it cannot be read.
inline std::vector<MenuEntry> tray_menu(const Bus& bus, const TrayItem& item) {
  std::vector<MenuEntry> out;
  const std::string menu_path = tray_menu_path(bus, item);
  if (menu_path.empty()) return out;
  GVariant* layout = bus.call_raw(item.name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return out;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child_box = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(child_box);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    gboolean visible = TRUE;
    gboolean enabled = TRUE;
    const gchar* text = nullptr;
    g_variant_lookup(properties, "visible", "b", &visible);
    g_variant_lookup(properties, "enabled", "b", &enabled);
    if (g_variant_lookup(properties, "type", "&s", &text) && std::string_view(text) == "separator") {
      entry.label = "-";
    } else if (g_variant_lookup(properties, "label", "&s", &text)) {
      entry.label = text;
    }
    entry.enabled = enabled != FALSE;
    if (visible) out.push_back(std::move(entry));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(child_box);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

inline std::vector<std::string> labels_of(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.label);
  return out;
}

// Chooses the entry `id` of the item's exported menu as a panel does when it is clicked.
inline std::string click_tray_menu(const Bus& bus, const TrayItem& item, std::int32_t id) {
  return bus.call(item.name, tray_menu_path(bus, item), "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

}  // namespace test_support::e2e

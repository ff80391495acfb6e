// The shell's services end to end: the real GTK shell (services_e2e_host) on a private session bus
// of its own, where python3-dbusmock stands in for the notification daemon, the file manager and a
// StatusNotifier watcher, with pages from two loopback servers (one playing app_origin, one a
// foreign origin).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/invoke.h"
#include "support/e2e.h"
#include "support/page_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::e2e::Bus;
using test_support::e2e::count_of;
using test_support::e2e::eventually;
using test_support::e2e::kTimeout;
using test_support::e2e::Mock;
using test_support::e2e::mock_template;
using test_support::e2e::Process;
using test_support::read_text;

// Pages by name under /page/ (each after the same short head), a file to download under
// /file.txt, and /wait/NAME, which answers once the test releases NAME.
class Server {
 public:
  // The routes capture this and use the mutex, the condition variable and the set, which are
  // already constructed because pages_ is the last member.
  Server()
      : pages_([this](httplib::Server& routes) {
          // Answers once the test releases the name, so that a page can wait for the test.
          routes.Get(R"(/wait/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mu_);
            // Waiting gives up mu_, so release() can get in. A name released before the request
            // arrives is found at once, because the predicate is checked first, and after kTimeout
            // the route answers anyway instead of hanging the server.
            cv_.wait_for(lock, kTimeout, [&] { return released_.contains(req.matches[1]); });
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content("go", "text/plain");
          });
          routes.Get("/file.txt", [](const httplib::Request&, httplib::Response& res) {
            // The file name here differs from the one in the address, so a test can tell that the
            // suggested name comes from this header.
            res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
            res.set_content("downloaded bytes", "application/octet-stream");
          });
        }) {}
  std::string origin() const { return pages_.origin(); }
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    // Wakes every waiter, since several requests may wait for different names; each checks its own
    // name again.
    cv_.notify_all();
  }
  void add_page(const std::string& name, const std::string& body) {
    pages_.add_page(name, "<!doctype html><meta charset=\"utf-8\"><title>t</title>" + body);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_;  // Guarded by mu_.
  // Last, so that it stops before what its handlers use goes away.
  test_support::PageServer pages_;
};

// What every page calls the native side with.
const char* kInvoke = "<script>function invoke(c, a) { return window.__korviShell.core.invoke(c, a); }</script>";

// Where the user clicks on a page of button_beside_frame: its button, or the embedded page.
const char* kClickButton = "click-at 100 100";
const char* kClickFrame = "click-at 500 100";

// A page with the button "main" at the left and the page at `frame` embedded at the right; once
// that page has loaded, the user clicks at `first_click`. `script` runs in the page.
std::string button_beside_frame(const std::string& frame, const std::string& first_click, const std::string& script) {
  return std::string(kInvoke) + R"html(<body style="margin:0">
<button id="main" style="position:fixed;left:0;top:0;width:300px;height:300px">call</button>
<iframe style="position:fixed;left:400px;top:0;width:300px;height:300px;border:0"
        src=")html" + frame + R"html(" onload="invoke('set_app_language', {lang: ')html" + first_click +
         R"html('})"></iframe>
<script>)html" + script + "</script>";
}

class ServicesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/korvi-services-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // "downloads" is handed to the host on its command line and "work" serves as a working
    // directory; tests also place desktop files under "data" and "config".
    for (const char* sub : {"home", "config", "data", "cache", "downloads", "work"}) {
      fs::create_directories(dir_ / sub);
    }
    bus_ = std::make_unique<Bus>(dir_);
    ASSERT_TRUE(bus_->connected());
  }
  void TearDown() override {
    // The bus was given dir_, so it is shut down before the folder is removed. The error code
    // overload keeps a failed removal from throwing out of the teardown.
    bus_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> host_env() const {
    auto env = test_support::e2e::with_home_in(dir_, bus_->env());
    env.push_back("NO_AT_BRIDGE=1");
    return xserver_ ? xserver_->on_it(std::move(env)) : env;
  }

  // Hosts started after this show on an X server of this test's own, so that pointer events sent
  // to the screen reach their window and not one of another test that runs at the same time.
  void use_own_display() {
    xserver_ = std::make_unique<test_support::e2e::XServer>(host_env(), dir_);
    ASSERT_TRUE(xserver_->started()) << xserver_->err();
  }

  std::unique_ptr<Process> start(const std::string& url, std::vector<std::string> extra = {},
                                 const fs::path& cwd = {}) {
    // The extra arguments come after the options, and the host ignores those it does not know,
    // though all of them are passed on to a running first instance.
    std::vector<std::string> argv = {SERVICES_E2E_HOST, "--origin=" + app_.origin(), "--url=" + url,
                                     "--downloads=" + (dir_ / "downloads").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The counter gives each process its own base path, host1, host2 and so on, so two hosts in
    // one test do not share files.
    return std::make_unique<Process>(argv, host_env(), dir_ / ("host" + std::to_string(++runs_)),
                                     test_support::e2e::ProcessOptions{.cwd = cwd});
  }

  std::unique_ptr<Mock> mock(const std::string& name, const std::string& template_name, const std::string& bus_name,
                             const std::string& parameters = {}) {
    auto made = std::make_unique<Mock>(*bus_, dir_, name, template_name, bus_name, parameters);
    EXPECT_TRUE(made->ready()) << name;
    return made;
  }

  fs::path dir_;
  int runs_ = 0;
  std::unique_ptr<test_support::e2e::XServer> xserver_;  // null: the display the tests were started on
  std::unique_ptr<Bus> bus_;
  // Its origin is the one passed as --origin, so only its pages are admitted to the host's
  // commands; other_ plays the foreign origin.
  Server app_;
  Server other_;
};

TEST_F(ServicesE2E, NotificationsReachTheDaemonFromNativeCodeAndFromPagesOfTheAppOrigin) {
  auto daemon = mock("notifications", "notification_daemon", "org.freedesktop.Notifications");
  // The foreign page cannot call the host's commands itself, so it posts the outcome to its
  // parent, which prints it for the test.
  other_.add_page("foreign", std::string(kInvoke) + R"(<script>
const shown = new Notification('Foreign title', {body: 'foreign body'});
shown.onerror = () => parent.postMessage('refused:' + Notification.permission, '*');
</script>)");
  // The script tries to overwrite Notification.permission before printing it; the expected
  // "granted>granted" shows that the assignment changes nothing.
  app_.add_page("notify", std::string(kInvoke) + R"(<script>
addEventListener('message', (e) => invoke('set_app_language', {lang: 'foreign ' + e.data}));
invoke('show_notification', {title: 'Native title', body: 'from the main thread'});
invoke('show_notification', {title: 'Thread title', body: 'from another thread', thread: true});
Notification.requestPermission().then((state) => {
  try { Notification.permission = 'denied'; } catch (e) {}
  invoke('set_app_language', {lang: 'permission ' + state + '>' + Notification.permission});
  new Notification('Page title', {body: 'page body'});
});
</script><iframe src=")" + other_.origin() + R"(/page/foreign"></iframe>)");
  auto host = start(app_.origin() + "/page/notify");
  EXPECT_TRUE(daemon->wait_log("\"Native title\" \"from the main thread\"")) << daemon->log() << host->err();
  EXPECT_TRUE(daemon->wait_log("\"Thread title\" \"from another thread\"")) << daemon->log();
  EXPECT_TRUE(daemon->wait_log("\"Page title\" \"page body\"")) << daemon->log();
  EXPECT_TRUE(host->wait_output("page says permission granted>granted")) << host->out();
  // The foreign frame's notification was refused before anything was shown.
  EXPECT_TRUE(host->wait_output("page says foreign refused:denied")) << host->out();
  // Checked only after the refusal has been printed, since an absent text would prove nothing
  // while the frame was still loading.
  EXPECT_EQ(daemon->log().find("Foreign title"), std::string::npos) << daemon->log();
}

TEST_F(ServicesE2E, NotificationTextsThatAreNoUtf8ReachTheDaemonMadeValid) {
  auto daemon = mock("notifications", "notification_daemon", "org.freedesktop.Notifications");
  // The second notification is sent only after the first call has been answered, so its arrival
  // shows that the service still works after the bad bytes.
  app_.add_page("notify", std::string(kInvoke) + R"(<script>
invoke('show_notification', {title: 'Bad title', body: 'bad body', invalid: true, thread: true})
  .then(() => invoke('show_notification', {title: 'Next title', body: 'next body'}));
</script>)");
  auto host = start(app_.origin() + "/page/notify");
  // Each invalid byte becomes one U+FFFD, which is EF BF BD in UTF-8. The title's lone FF is
  // replaced; in the body C3 starts a two-byte sequence that "(" cannot finish, so C3 is replaced
  // and "(" stays.
  EXPECT_TRUE(daemon->wait_log("\"Bad title\xef\xbf\xbd\" \"bad body\xef\xbf\xbd(\"")) << daemon->log() << host->err();
  EXPECT_TRUE(daemon->wait_log("\"Next title\" \"next body\"")) << daemon->log();
  EXPECT_TRUE(test_support::e2e::own_criticals(host->err()).empty()) << host->err();
}

TEST_F(ServicesE2E, NotificationTextsReachADaemonThatRendersMarkupAsPlainText) {
  const std::string page = std::string(kInvoke) + R"(<script>
invoke('show_notification', {title: 'Hi <b>you</b>', body: '<b>bold</b> & <a href="https://x.test">link</a> <img src="file:///etc/hostname">'})
  .then(() => new Notification('Page <i>title</i>', {body: '<b>page</b> & body'}));
</script>)";
  struct Case {
    std::string parameters;  // the daemon's capabilities; the template's default has body-markup
    std::string native;      // summary and body as the daemon gets them
    std::string from_page;
  };
  const Case cases[] = {
      {"",
       R"("Hi <b>you</b>" "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;https://x.test&quot;&gt;link&lt;/a&gt; )"
       R"(&lt;img src=&quot;file:///etc/hostname&quot;&gt;")",
       R"("Page <i>title</i>" "&lt;b&gt;page&lt;/b&gt; &amp; body")"},
      {R"({"capabilities": "body actions"})",
       R"("Hi <b>you</b>" "<b>bold</b> & <a href="https://x.test">link</a> <img src="file:///etc/hostname">")",
       R"("Page <i>title</i>" "<b>page</b> & body")"},
  };
  for (const Case& c : cases) {
    auto daemon = mock("notifications" + std::to_string(runs_), "notification_daemon", "org.freedesktop.Notifications",
                       c.parameters);
    app_.add_page("markup", page);
    auto host = start(app_.origin() + "/page/markup");
    EXPECT_TRUE(daemon->wait_log(c.native)) << daemon->log() << host->err();
    EXPECT_TRUE(daemon->wait_log(c.from_page)) << daemon->log();
  }
}

TEST_F(ServicesE2E, BadgeSignalCarriesTheCountAndRevealAsksTheFileManager) {
  auto file_manager = mock("file-manager", mock_template("file_manager.py"), "org.freedesktop.FileManager1");
  // Listening starts before the host does, so that the first update cannot be missed.
  test_support::e2e::Signals updates(*bus_, "com.canonical.Unity.LauncherEntry", "Update");

  // The space in the name makes the escaping visible: the file manager must be asked for
  // "a%20file.txt".
  fs::path item = dir_ / "work" / "a file.txt";
  std::ofstream(item) << "x";
  app_.add_page("badge", std::string(kInvoke) + R"(<script>
(async () => {
  await invoke('set_badge_count', {count: 7});
  await invoke('set_badge_count', {count: 0});
  await invoke('file_sync_reveal', {path: )" + shell::json_quote(item.string()) + R"(});
})();
</script>)");
  auto host = start(app_.origin() + "/page/badge");
  EXPECT_TRUE(eventually([&] { return updates.received().size() >= 2; })) << host->err();
  {
    const auto received = updates.received();
    // The wait above does not end the test when it times out, so the size is asserted before the
    // entries are indexed.
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0], "('application://com.korvi.chat.desktop', {'count': <int64 7>, 'count-visible': <true>})");
    // A count of zero hides the badge and leaves the count out of the signal altogether.
    EXPECT_EQ(received[1], "('application://com.korvi.chat.desktop', {'count-visible': <false>})");
  }
  EXPECT_TRUE(host->wait_output("reveal asked: ok")) << host->out();
  EXPECT_TRUE(file_manager->wait_log("ShowItems [\"file://" + (dir_ / "work").string() + "/a%20file.txt\"]"))
      << file_manager->log();
}

TEST_F(ServicesE2E, TrayIconRegistersWithTheWatcherAndItsMenuChangesInPlace) {
  auto watcher = mock("watcher", mock_template("status_notifier_watcher.py"), "org.kde.StatusNotifierWatcher");
  app_.add_page("tray", std::string(kInvoke) + R"(<script>
fetch('/wait/retitle').then(() => invoke('set_tray_tooltip', {text: 'Paused'}));
</script>)");
  auto host = start(app_.origin() + "/page/tray");
  // The host prints this line at the end of its setup, after the image and bus lines, so both can
  // be read from its output without another wait.
  ASSERT_TRUE(host->wait_output("window ready")) << host->err();
  EXPECT_NE(host->out().find("tray image 22x22"), std::string::npos);
  ASSERT_TRUE(watcher->wait_log("RegisterStatusNotifierItem")) << watcher->log() << host->err();
  std::string out = host->out();
  auto at = out.find("bus ");
  ASSERT_NE(at, std::string::npos);
  // Takes the rest of the line behind the 4 characters of "bus "; a line "bus :1.5" would give
  // ":1.5", the unique name under which the host's objects are called.
  std::string name = out.substr(at + 4, out.find('\n', at) - at - 4);
  std::string log = watcher->log();
  auto path_at = log.find("RegisterStatusNotifierItem \"");
  ASSERT_NE(path_at, std::string::npos) << log;
  path_at += std::string("RegisterStatusNotifierItem \"").size();
  // The logged argument is the item's object path, in quotes; together with the bus name it
  // addresses the tray item.
  std::string path = log.substr(path_at, log.find('"', path_at) - path_at);

  // Answers with the printed form of the reply, a tuple around a variant, which is why the
  // expected texts look like "(<'Korvi'>,)".
  auto property = [&](const char* key) {
    return bus_->call(name, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", key));
  };
  EXPECT_EQ(property("Title"), "(<'Korvi'>,)");
  // The host asks for its icon as a template, and the published icon name then ends in
  // "-symbolic".
  EXPECT_NE(property("IconName").find("-symbolic'"), std::string::npos) << property("IconName");
  std::string menu_path = property("Menu");
  // "(<objectpath '/...'>,)"
  auto quote = menu_path.find('\'');
  ASSERT_NE(quote, std::string::npos) << menu_path;
  // Keeps what lies between the first and the last single quote, which is the bare object path of
  // the menu.
  menu_path = menu_path.substr(quote + 1, menu_path.rfind('\'') - quote - 1);
  auto layout = [&] {
    // Parent 0 is the root of the menu, depth -1 asks for the whole tree and the empty list of
    // names asks for all properties.
    return bus_->call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  };
  std::string before = layout();
  for (const char* label : {"'Status line'", "'Show Korvi'", "'Quit Korvi'", "'separator'"}) {
    EXPECT_NE(before.find(label), std::string::npos) << label << " in " << before;
  }
  EXPECT_LT(before.find("Status line"), before.find("Show Korvi"));

  // From another thread, through post_and_wait, as the tray thread changes it.
  app_.release("retitle");
  // The host prints this only after post_and_wait has returned, so the new tooltip is already set
  // when the title is read next.
  ASSERT_TRUE(host->wait_output("tray tooltip Paused")) << host->out();
  EXPECT_EQ(property("Title"), "(<'Paused'>,)");
  // The same items in the same order under the same ids; only the one label differs.
  auto without_revision = [](const std::string& text) { return text.substr(text.find("(0,")); };
  std::string expected = without_revision(before);
  // The expected layout is the old one with a single label exchanged, so a changed id, a moved
  // item or a rebuilt menu with new ids would fail the comparison.
  expected.replace(expected.find("Status line"), std::string("Status line").size(), "Paused");
  EXPECT_TRUE(eventually([&] { return without_revision(layout()) == expected; })) << layout() << "\n" << expected;
}

TEST_F(ServicesE2E, TrayLabelsKeepTheirUnderscoresWhenBuiltAndWhenChangedInPlace) {
  auto watcher = mock("watcher", mock_template("status_notifier_watcher.py"), "org.kde.StatusNotifierWatcher");
  app_.add_page("tray", std::string(kInvoke) + R"(<script>
fetch('/wait/relabel').then(() => invoke('set_tray_tooltip', {text: 'Korvi', labels: ['a__b', 'a_b', '_x']}));
</script>)");
  auto host = start(app_.origin() + "/page/tray", {"--tray-label=a_b", "--tray-label=_x", "--tray-label=a__b"});
  ASSERT_TRUE(host->wait_output("window ready")) << host->err();
  auto item = test_support::e2e::registered_tray_item(*bus_, *watcher, host->pid());
  ASSERT_TRUE(item.has_value()) << watcher->log();
  // The exported labels follow the menu protocol's mnemonic rule, where "__" stands for one "_".
  auto labels = [&] { return test_support::e2e::labels_of(test_support::e2e::tray_menu(*bus_, *item)); };
  const std::vector<std::string> built = {"Status line", "a__b", "__x", "a____b", "-", "Show Korvi", "Quit Korvi"};
  EXPECT_TRUE(eventually([&] { return labels() == built; })) << ::testing::PrintToString(labels());

  app_.release("relabel");
  ASSERT_TRUE(host->wait_output("tray tooltip Korvi")) << host->out();
  const std::vector<std::string> changed = {"Korvi", "a____b", "a__b", "__x", "-", "Show Korvi", "Quit Korvi"};
  EXPECT_TRUE(eventually([&] { return labels() == changed; })) << ::testing::PrintToString(labels());
}

TEST_F(ServicesE2E, FailingTrayHandlersDropTheirEventAndTheProcessCarriesOn) {
  auto watcher = mock("watcher", mock_template("status_notifier_watcher.py"), "org.kde.StatusNotifierWatcher");
  app_.add_page("tray", "<p>tray</p>");
  auto host = start(app_.origin() + "/page/tray");
  ASSERT_TRUE(host->wait_output("window ready")) << host->err();
  // The item is looked up by the host's process id rather than by parsing its output.
  auto item = test_support::e2e::registered_tray_item(*bus_, *watcher, host->pid());
  ASSERT_TRUE(item.has_value()) << watcher->log() << host->err();
  // -1 marks an id not found yet; the menu is asked again until both labels have been seen.
  std::int32_t show_id = -1;
  std::int32_t quit_id = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : test_support::e2e::tray_menu(*bus_, *item)) {
      if (entry.label == "Show Korvi") show_id = entry.id;
      if (entry.label == "Quit Korvi") quit_id = entry.id;
    }
    return show_id >= 0 && quit_id >= 0;
  }));

  // The handler of "show" throws, twice.
  test_support::e2e::click_tray_menu(*bus_, *item, show_id);
  // Waiting for the first event before clicking again keeps the two failures apart.
  ASSERT_TRUE(host->wait_output("menu show\n")) << host->err();
  test_support::e2e::click_tray_menu(*bus_, *item, show_id);
  // Counted instead of waited for, because the line of the first click is still in the output and
  // would satisfy a plain wait.
  ASSERT_TRUE(eventually([&] { return count_of(host->out(), "menu show\n") == 2; })) << host->out() << host->err();

  // Still running: the menu still answers, and "quit" ends the loop with 0.
  test_support::e2e::click_tray_menu(*bus_, *item, quit_id);
  EXPECT_EQ(host->wait_exit(), 0) << host->err();
  EXPECT_NE(host->out().find("exit 0\n"), std::string::npos) << host->out();
  // Read after the process has ended, so the counts below cover everything it wrote.
  const std::string err = host->err();
  EXPECT_EQ(count_of(err, "[korvi] the tray's menu handler failed; the event is dropped\n"), 2u) << err;
  // The thrown exception's text contains this word; only the fixed message may appear in the log.
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

TEST_F(ServicesE2E, DeviceLinksAreOfferedToTheFilterAndOnlyWebLinksReachTheOpenService) {
  // A handler for tel: links that writes down what it was given.
  fs::path opened = dir_ / "opened.txt";
  fs::create_directories(dir_ / "data/applications");
  // With sh -c the word after the script becomes $0 and the next one $1, so "sh" fills the first
  // place and the address from %u is what gets written, one line for each open.
  std::ofstream(dir_ / "data/applications/korvi-test-tel.desktop")
      << "[Desktop Entry]\nType=Application\nName=Tel\nExec=/bin/sh -c 'echo \"$1\" >> " << opened.string()
      << "' sh %u\nMimeType=x-scheme-handler/tel;\n";
  // Makes the test's desktop file the default for tel: within the host's own configuration folder,
  // so the machine's real handler is not started.
  std::ofstream(dir_ / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/tel=korvi-test-tel.desktop\n";

  std::string links = std::string(kInvoke) + R"(
<a id="plain" href="tel:+4912345">call</a>
<a id="blank" href="tel:+4967890" target="_blank">call in the default application</a>
<a id="blank-control" href="tel:+4911111" target="_blank">the same with Control held</a>
<a id="web" href="@APP@/page/elsewhere">web</a>
<script>
addEventListener('load', async () => {
  document.getElementById('plain').click();
  document.getElementById('blank').click();
  // The opener's script comes first in the page but leaves target="_blank" links to the open service.
  document.getElementById('blank-control').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}));
  document.getElementById('web').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}));
  const refused = await invoke('plugin:shell|open', {path: 'file:///etc/passwd'}).then(() => 'opened', (e) => e);
  const opener = await invoke('plugin:opener|open_url', {url: 'https://example.com/'}).then(() => 'opened', (e) => e);
  const name = await invoke('plugin:app|name');
  const version = await invoke('plugin:app|version');
  const menu = await invoke('plugin:menu|new').then(() => 'answered', (e) => e);
  setTimeout(() => invoke('set_app_language', {lang: [refused, opener, name, version, menu].join(' / ')}), 300);
});
</script>)";
  // The raw string cannot hold the origin, so a placeholder stands for it until here; only its
  // first occurrence is replaced.
  links.replace(links.find("@APP@"), 5, app_.origin());
  app_.add_page("links", links);
  auto host = start(app_.origin() + "/page/links");
  ASSERT_TRUE(host->wait_output("page says ")) << host->err();
  std::string out = host->out();
  // The plain link is offered to the navigation filter, which prints it and then refuses the
  // scheme tel; its number must therefore not turn up in the handler's file.
  EXPECT_NE(out.find("navigation tel:+4912345\n"), std::string::npos) << out;
  // The five answers come in the order of the page's calls. The opener is refused by the access
  // table even for the app's own origin, while the menu call fails as an unknown module, and the
  // address at the end shows the window still on its page.
  EXPECT_NE(out.find("page says only http, https, mailto and tel addresses may be opened / "
                     "Command plugin:opener|open_url not allowed by ACL / Korvi / 1.1.3 / plugin menu not found url=" +
                     app_.origin() + "/page/links"),
            std::string::npos)
      << out;
  // The Control-click went to the refused opener command: the window never went there.
  EXPECT_EQ(out.find("/page/elsewhere"), std::string::npos) << out;
  // Each target="_blank" link opened once, in whichever order the handlers ran.
  auto opened_once = [&] {
    // Each expected line is 13 characters with its newline, so a size of 26 with one match of each
    // leaves no room for a third or repeated open, and the order stays free.
    std::string text = read_text(opened);
    return text.size() == std::string("tel:+4967890\ntel:+4911111\n").size() &&
           count_of(text, "tel:+4967890\n") == 1 && count_of(text, "tel:+4911111\n") == 1;
  };
  EXPECT_TRUE(eventually(opened_once)) << read_text(opened);
}

TEST_F(ServicesE2E, TheFilterLearnsTheOriginsOfThePagesFrames) {
  other_.add_page("foreign", R"(<script>
addEventListener('load', () => {
  // A pagehide the frame makes up itself must not take it off the list.
  dispatchEvent(new PageTransitionEvent('pagehide', {persisted: false}));
  // Nor do new documents written into the frame add to it, and the frame still leaves it.
  for (let i = 0; i < 3; ++i) {
    document.open();
    document.close();
  }
  document.open();
  document.write('<script>location.href = "tel:2"; setTimeout(() => parent.postMessage("done", "*"), 100);</scr' + 'ipt>');
  document.close();
});
</script>)");
  app_.add_page("frames", std::string(kInvoke) + R"(<script>
addEventListener('load', () => {
  location.href = 'tel:1';
  addEventListener('message', () => {
    document.querySelector('iframe').remove();
    setTimeout(() => { location.href = 'tel:3'; invoke('set_app_language', {lang: 'frames done'}); }, 100);
  });
  const frame = document.createElement('iframe');
  frame.src = ')" + other_.origin() + R"(/page/foreign';
  document.body.appendChild(frame);
});
</script>)");
  auto host = start(app_.origin() + "/page/frames");
  ASSERT_TRUE(host->wait_output("page says frames done")) << host->out() << host->err();
  // The page's message may overtake the link it asked for just before.
  ASSERT_TRUE(host->wait_output("navigation tel:3")) << host->out() << host->err();
  const std::string out = host->out();
  EXPECT_NE(out.find("navigation tel:1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("navigation tel:2 frames: " + other_.origin() + "\n"), std::string::npos) << out;
  // Once the frame is gone, so is its origin.
  EXPECT_NE(out.find("navigation tel:3\n"), std::string::npos) << out;
}

// A frame counts with its document's origin, not its address's: a sandboxed page of the app's
// address has an origin of its own, and an empty frame the page made has the page's.
TEST_F(ServicesE2E, TheFilterLearnsEachFrameWithItsDocumentsOrigin) {
  app_.add_page("sandboxed", R"(<script>
setTimeout(() => { location.href = 'tel:sandboxed'; setTimeout(() => parent.postMessage('done', '*'), 100); }, 100);
</script>)");
  app_.add_page("origins", std::string(kInvoke) + R"(<iframe sandbox="allow-scripts" src="/page/sandboxed"></iframe><script>
addEventListener('message', () => {
  document.querySelector('iframe').remove();
  document.body.appendChild(document.createElement('iframe'));
  setTimeout(() => { location.href = 'tel:own'; invoke('set_app_language', {lang: 'origins done'}); }, 100);
});
</script>)");
  auto host = start(app_.origin() + "/page/origins");
  ASSERT_TRUE(host->wait_output("page says origins done")) << host->out() << host->err();
  const std::string out = host->out();
  EXPECT_NE(out.find("navigation tel:sandboxed frames: null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("navigation tel:own frames: " + app_.origin() + "\n"), std::string::npos) << out;
}

TEST_F(ServicesE2E, AUserGestureCountsOnlyForAClickInTheMainFrame) {
  other_.add_page("clicked", R"(<body style="margin:0"><div style="width:300px;height:300px"></div><script>
addEventListener('click', () => { location.href = 'tel:inside'; setTimeout(() => parent.postMessage('done', '*'), 100); });
</script>)");
  app_.add_page("clicks", button_beside_frame(other_.origin() + "/page/clicked", kClickButton, R"js(
document.getElementById('main').addEventListener('click', () => {
  location.href = 'tel:main';
  // Right after it, inside the embedded page: once the link was asked for, as a press that comes
  // before that ends the click's gesture.
  fetch('/wait/inside').then(() => invoke('set_app_language', {lang: 'click-at 500 100'}));
});
addEventListener('message', () => invoke('set_app_language', {lang: 'clicks done'}));
)js"));
  use_own_display();
  auto host = start(app_.origin() + "/page/clicks");
  ASSERT_TRUE(host->wait_output("navigation tel:main")) << host->out() << host->err();
  app_.release("inside");
  ASSERT_TRUE(host->wait_output("page says clicks done")) << host->out() << host->err();
  const std::string out = host->out();
  const std::string frames = " frames: " + other_.origin();
  EXPECT_NE(out.find("navigation tel:main" + frames + " gesture\n"), std::string::npos) << out;
  EXPECT_NE(out.find("navigation tel:inside" + frames + "\n"), std::string::npos) << out;
}

// The click that takes the focus back from an embedded page runs that page's blur handlers within
// its gesture: neither what they ask for at once nor what they leave to a timer counts as the
// user's, even after a second click in the main frame; a later click in it does again.
TEST_F(ServicesE2E, AClickThatTakesTheFocusBackFromAFrameLendsItNoGesture) {
  other_.add_page("focused", R"(<body style="margin:0"><div style="width:300px;height:300px"></div><script>
addEventListener('click', () => parent.postMessage('in', '*'));
addEventListener('blur', () => {
  location.href = 'tel:blur';
  setTimeout(() => { location.href = 'tel:later'; parent.postMessage('asked', '*'); }, 500);
});
</script>)");
  app_.add_page("refocus", button_beside_frame(other_.origin() + "/page/focused", kClickFrame, R"js(
let clicks = 0;
document.getElementById('main').addEventListener('click', () => {
  // The second click comes right after the first, as a double click would.
  if (++clicks === 1) invoke('set_app_language', {lang: 'click-at 100 100'});
  if (clicks === 3) location.href = 'tel:main';
});
addEventListener('message', (event) => {
  if (event.data === 'in') invoke('set_app_language', {lang: 'click-at 100 100'});
  if (event.data === 'asked') setTimeout(() => invoke('set_app_language', {lang: 'click-at 100 100'}), 1100);
});
)js"));
  use_own_display();
  auto host = start(app_.origin() + "/page/refocus");
  const std::string frames = " frames: " + other_.origin();
  ASSERT_TRUE(host->wait_output("navigation tel:main" + frames + " gesture\n")) << host->out() << host->err();
  const std::string out = host->out();
  EXPECT_NE(out.find("navigation tel:blur" + frames + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("navigation tel:later" + frames + "\n"), std::string::npos) << out;
}

// Once that gesture has passed, the user's keys in the main frame are theirs again: a link of the
// page that the keyboard activates counts as the user's, with no pointer press in between.
TEST_F(ServicesE2E, AfterTakingTheFocusBackTheKeyboardActivatesTheMainFramesLinks) {
  other_.add_page("pressed", R"(<body style="margin:0"><div style="width:300px;height:300px"></div><script>
addEventListener('click', () => parent.postMessage('in', '*'));
</script>)");
  app_.add_page("keyboard", button_beside_frame(other_.origin() + "/page/pressed", kClickFrame, R"js(
const link = document.createElement('a');
link.href = 'tel:key';
link.textContent = 'key';
link.style = 'position:fixed;left:0;top:400px';
document.body.appendChild(link);
addEventListener('message', (event) => {
  if (event.data === 'in') invoke('set_app_language', {lang: 'click-at 100 100'});
});
document.getElementById('main').addEventListener('click', () => setTimeout(() => {
  link.focus();
  invoke('set_app_language', {lang: 'press-key Return'});
}, 1100));
)js"));
  use_own_display();
  auto host = start(app_.origin() + "/page/keyboard");
  const std::string frames = " frames: " + other_.origin();
  ASSERT_TRUE(host->wait_output("navigation tel:key")) << host->out() << host->err();
  const std::string out = host->out();
  EXPECT_NE(out.find("navigation tel:key" + frames + " gesture\n"), std::string::npos) << out;
}

// An embedded page that keeps the focus in the main frame (it prevents the default of its
// presses) takes no gesture from the main frame's input: a press that the main frame's document
// did not see ends that input at once, even one that reaches the window before that document has
// seen the press before it, and a click in the main frame while a timer of that press runs lends
// it nothing, nor does one that the engine gets to only after such a press (a page busy in its
// handlers), nor the keyboard in the main frame right after the Tab key left an embedded page. The
// main frame's own link still counts, clicked or taken by the keyboard.
TEST_F(ServicesE2E, AUserGestureCountsOnlyForAPressTheMainFramesDocumentSaw) {
  const std::string keeps_focus = "addEventListener('mousedown', (event) => event.preventDefault());\n";
  const std::string asks = "location.href = 'tel:embed'; setTimeout(() => parent.postMessage('done', '*'), 100);";
  const auto embed = [](const std::string& script) {
    return R"(<body style="margin:0"><div style="width:300px;height:300px"></div><script>)" + script + "</script>";
  };
  other_.add_page("plain", embed("addEventListener('click', () => { " + asks + " });"));
  other_.add_page("keeping", embed(keeps_focus + "addEventListener('click', () => { " + asks + " });"));
  other_.add_page("keeping-top", embed(keeps_focus + R"(addEventListener('click', () => {
  top.location.href = 'tel:embed';
  setTimeout(() => parent.postMessage('done', '*'), 100);
});)"));
  other_.add_page("keeping-later", embed(keeps_focus + R"(addEventListener('click', () => {
  parent.postMessage('in', '*');
  setTimeout(() => { )" + asks + R"( }, 900);
});)"));
  // Busy in its press (a page the engine is slow to get through): the gesture of the press's end
  // begins only then, long after the window had that end, while the main frame's click that came
  // right after it is seen later still.
  other_.add_page("keeping-busy", embed(keeps_focus + R"(addEventListener('mousedown', () => {
  for (const until = Date.now() + 1300; Date.now() < until;) {}
});
addEventListener('click', () => setTimeout(() => { )" + asks + R"( }, 600));)"));
  // Left by the Tab key: its blur handler runs within that key's gesture.
  other_.add_page("tabbed-out", embed(R"(addEventListener('click', () => parent.postMessage('tab', '*'));
addEventListener('blur', () => setTimeout(() => { )" + asks + R"( }, 600));)"));
  // What the main frame's page does besides: "done" once the embedded page has asked.
  const std::string page_script = R"js(
const done = () => setTimeout(() => invoke('set_app_language', {lang: 'done'}), 100);
addEventListener('message', (event) => { if (event.data === 'done') done(); });
const main = document.getElementById('main');
)js";
  const std::string then_embed =
      "main.addEventListener('click', () => invoke('set_app_language', {lang: 'click-at 500 100'}));";
  struct Case {
    std::string name;
    std::string embed;        // the embedded page's name
    std::string first_click;  // once the embedded page has loaded
    std::string script;       // the main frame's page's own
    std::string navigation;   // as the filter is told it, after "navigation "
  };
  const std::string frames = " frames: " + other_.origin();
  const Case cases[] = {
      {"the embed alone", "plain", kClickFrame, "", "tel:embed" + frames},
      {"main, then the embed", "plain", kClickButton, then_embed, "tel:embed" + frames},
      {"main, then the embed that keeps the focus", "keeping", kClickButton, then_embed, "tel:embed" + frames},
      {"main, then the embed that keeps the focus setting top.location", "keeping-top", kClickButton, then_embed,
       "tel:embed" + frames},
      {"main and the embed that keeps the focus at once", "keeping", "click-at 100 100 500 100", "",
       "tel:embed" + frames},
      {"the embed that keeps the focus, then main while its timer runs", "keeping-later", kClickFrame,
       "addEventListener('message', (event) => {\n"
       "  if (event.data === 'in') invoke('set_app_language', {lang: 'click-at 100 100'});\n"
       "});",
       "tel:embed" + frames},
      {"the busy embed that keeps the focus, then main at once", "keeping-busy", "click-at 500 100 100 100", "",
       "tel:embed" + frames},
      {"the embed left by Tab, then the main frame's link by the keyboard", "tabbed-out", kClickFrame, R"js(
const link = document.createElement('a');
link.href = 'tel:key';
link.textContent = 'key';
link.style = 'position:fixed;left:0;top:400px';
link.addEventListener('focus', () => invoke('set_app_language', {lang: 'press-key Return'}));
document.body.appendChild(link);
// Past the gesture of the click into the embedded page.
addEventListener('message', (event) => {
  if (event.data === 'tab') setTimeout(() => invoke('set_app_language', {lang: 'press-key Tab'}), 1100);
});
)js",
       "tel:embed" + frames},
      {"the main frame's link, clicked", "plain", kClickButton,
       "main.addEventListener('click', () => { location.href = 'tel:main'; done(); });",
       "tel:main" + frames + " gesture"},
      {"the main frame's link, by the keyboard", "plain", kClickButton, R"js(
const link = document.createElement('a');
link.href = 'tel:key';
link.textContent = 'key';
link.style = 'position:fixed;left:0;top:400px';
link.addEventListener('click', done);
document.body.appendChild(link);
// Past the click's own gesture.
main.addEventListener('click', () => setTimeout(() => {
  link.focus();
  invoke('set_app_language', {lang: 'press-key Return'});
}, 1100));
)js",
       "tel:key" + frames + " gesture"},
  };
  use_own_display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = "case" + std::to_string(runs_);
    app_.add_page(page,
                  button_beside_frame(other_.origin() + "/page/" + c.embed, c.first_click, page_script + c.script));
    auto host = start(app_.origin() + "/page/" + page);
    ASSERT_TRUE(host->wait_output("page says done")) << host->out() << host->err();
    const std::string out = host->out();
    EXPECT_NE(out.find("navigation " + c.navigation + "\n"), std::string::npos) << out;
  }
}

TEST_F(ServicesE2E, DownloadAsksForADestinationIsWrittenThereAndFinishesOnce) {
  // The host evaluates window.__afterDownload when a download has finished, so the page's line
  // comes after the "download finished" line and waiting for it is enough to read both.
  app_.add_page("download", std::string(kInvoke) + R"(<a id="get" href="/file.txt">get</a><script>
window.__afterDownload = () => invoke('set_app_language', {lang: 'after download'});
addEventListener('load', () => document.getElementById('get').click());
</script>)");
  auto host = start(app_.origin() + "/page/download");
  ASSERT_TRUE(host->wait_output("page says after download")) << host->out() << host->err();
  std::string out = host->out();
  EXPECT_NE(out.find("download requested " + app_.origin() + "/file.txt suggested report.txt\n"), std::string::npos)
      << out;
  // The host's download hook replaces the suggested destination with this path, so the bytes must
  // be found here and not under report.txt.
  fs::path saved = dir_ / "downloads" / "saved.txt";
  EXPECT_NE(out.find("download finished " + app_.origin() + "/file.txt success=1 destination=" + saved.string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count_of(out, "download finished"), 1u) << out;
  EXPECT_EQ(read_text(saved), "downloaded bytes");
}

TEST_F(ServicesE2E, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  app_.add_page("first", "<p>first</p>");
  auto first = start(app_.origin() + "/page/first");
  // The first process has to be up before the second starts, or it would be open which of them
  // takes the role of the first.
  ASSERT_TRUE(first->wait_output("window ready")) << first->err();
  // The argument contains a space and the working directory is the test's own, so the hand-off
  // must keep the argument whole and report the second process's folder.
  auto second = start(app_.origin() + "/page/first", {"doc one.docx"}, dir_ / "work");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(first->wait_output("|doc one.docx cwd=" + (dir_ / "work").string() + "\n")) << first->out();
  // The handed-over list begins with the program's own path, followed by its options, joined with
  // bars by the host.
  EXPECT_NE(first->out().find("second launch args=" + std::string(SERVICES_E2E_HOST) + "|--origin="), std::string::npos)
      << first->out();
  // The later process ended before it made any window or tray icon.
  EXPECT_EQ(second->out(), "");
}

TEST_F(ServicesE2E, WithoutANotificationDaemonOneLineOfOurOwnSaysSoAndALaterDaemonStillGetsThem) {
  app_.add_page("notify", std::string(kInvoke) + R"(<script>
(async () => {
  for (const n of [1, 2, 3]) await invoke('show_notification', {title: 'Lost ' + n, body: 'no daemon'});
  await fetch('/wait/daemon');
  await invoke('show_notification', {title: 'Arrived', body: 'daemon there'});
})();
</script>)");
  auto host = start(app_.origin() + "/page/notify");
  ASSERT_TRUE(host->wait_err("[notifications] ")) << host->err();
  auto daemon = mock("notifications", "notification_daemon", "org.freedesktop.Notifications");
  app_.release("daemon");
  // Notifications are shown in turn, so the one that arrives comes after the three that could not.
  EXPECT_TRUE(daemon->wait_log("\"Arrived\" \"daemon there\"")) << daemon->log() << host->err();
  const std::string err = host->err();
  EXPECT_EQ(count_of(err, "[notifications] "), 1u) << err;
  EXPECT_EQ(count_of(err, "libnotify"), 0u) << err;
}

}  // namespace

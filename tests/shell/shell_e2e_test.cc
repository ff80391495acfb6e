// The real shell under a virtual display: window "main" on pages from two loopback servers, one
// playing app_origin and one a foreign origin. Each case starts the shell host as a child process
// with HOME and the XDG folders in a fresh temporary folder, and looks at what the pages report to
// the app server and at what the process writes.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/page_server.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::e2e::kTimeout;
using test_support::e2e::Process;

// Replaces each occurrence of from in place. The search goes on behind the inserted text, so a
// replacement that itself contains from is not expanded again. An empty from must not be passed:
// it is found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Pages by name under /page/ and, answered only after a pause, under /slow/; a redirect; and what
// pages POST to /report ({"name": ..., "value": ...}), collected.
class ReportServer {
 public:
  // The handlers capture this and use mu_, cv_ and reports_, which exist by then because pages_ is
  // the last member to be built. They run on the server's threads while the test waits on its own.
  ReportServer()
      : pages_([this](httplib::Server& routes) {
          // The same pages, answered only after a pause, so that a navigation stays uncommitted a while.
          routes.Get(R"(/slow/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Holds up only the thread that serves this request; the server goes on answering
            // reports and other pages meanwhile.
            std::this_thread::sleep_for(1500ms);
            pages_.serve_page(req.matches[1], res);
          });
          // A redirect to the address in "to", whatever its scheme.
          routes.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", req.get_param_value("to"));
          });
          routes.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "*");
            // With exceptions turned off, a body that is not JSON gives a discarded value, and
            // such a report is ignored like one without a name.
            auto report = json::parse(req.body, nullptr, false);
            if (report.is_discarded() || !report.contains("name")) return;
            std::lock_guard lock(mu_);
            // The first report under a name stays and later ones are dropped, so pages of one test
            // need names of their own. A report without a value is stored as null, which is what a
            // page sends when the value is undefined in JavaScript, since JSON.stringify leaves
            // such a key out.
            reports_.emplace(report["name"].get<std::string>(), report["value"]);
            cv_.notify_all();
          });
        }) {}

  std::string origin() const { return pages_.origin(); }

  void add_page(const std::string& name, std::string html) { pages_.add_page(name, std::move(html)); }

  // Returns a copy of the report and leaves it stored, so asking again gives the same value. The
  // condition is tested before any waiting: a report that came earlier is found at once, and a
  // timeout of zero just looks at what has arrived. On a timeout the result is empty.
  std::optional<json> wait_report(const std::string& name, std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return reports_.contains(name); })) return std::nullopt;
    return reports_.at(name);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json> reports_;  // Guarded by mu_.
  // Last, so that it stops before what its handlers use goes away.
  test_support::PageServer pages_;
};

// The shell host as a child process with HOME and the XDG folders below `dir`, where its standard
// output and error go too.
std::unique_ptr<Process> start_host(const fs::path& dir, const std::vector<std::string>& args) {
  // The program to run comes first, as in any argument list, and the host passes the whole list on
  // to its builder. That is how a plain document path given in args reaches the shell.
  std::vector<std::string> argv = {SHELL_E2E_HOST};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = test_support::e2e::with_home_in(dir, test_support::e2e::environment_without({}));
  return std::make_unique<Process>(argv, env, dir / "host");
}

// Helpers every test page starts with: report() to the app server, settle() a promise into a
// plain record.
const char* kPrelude = R"(<!doctype html><meta charset="utf-8"><title>t</title><script>
const REPORT = '@APP@/report';
function report(name, value) {
  return fetch(REPORT, {method: 'POST', mode: 'no-cors', body: JSON.stringify({name: name, value: value})});
}
async function settle(promise) {
  try { return {ok: true, value: await promise}; }
  catch (e) { return {ok: false, error: e, type: typeof e}; }
}
function core() { return window.__korviShell && window.__korviShell.core; }
</script>)";

// Gives each test a temporary folder and two running page servers. A test adds its pages, starts
// one or more hosts and waits for reports. Pages and script files must be in place before start(),
// since the host loads them right away. The hosts are locals of the test body, so their handles
// are gone before TearDown removes the folder they write into.
class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/korvi-shell-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all does not throw when something cannot be removed, so cleaning
    // up cannot turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A page: the prelude and `body`, with @APP@ and @OTHER@ standing for the two origins.
  std::string page(const std::string& body) {
    // The placeholders are replaced after joining, because the prelude has one too: its REPORT
    // address always names app_, even in pages that other_ serves.
    std::string html = std::string(kPrelude) + body;
    replace_all(html, "@APP@", app_.origin());
    replace_all(html, "@OTHER@", other_.origin());
    return html;
  }

  std::unique_ptr<Process> start(const std::string& url, std::vector<std::string> extra = {}) {
    // The origin given to the host is app_'s whatever the start URL is. Pages of other_ are
    // therefore foreign to the access table even when the window opens on them directly.
    std::vector<std::string> args = {"--origin=" + app_.origin(), "--url=" + url};
    args.insert(args.end(), extra.begin(), extra.end());
    // A new folder for each start, run1, run2 and so on, so that two hosts in one test share
    // neither HOME nor output files.
    auto host = start_host(dir_ / ("run" + std::to_string(++runs_)), args);
    EXPECT_TRUE(host->started());
    return host;
  }

  // Writes a file into the test's folder for a flag such as --script or --local-page. The host
  // reads these files while it parses its arguments, so they must exist before start().
  fs::path script_file(const std::string& name, const std::string& source) {
    fs::path path = dir_ / name;
    test_support::write_text(path, source);
    return path;
  }

  fs::path dir_;
  int runs_ = 0;
  // Plays app_origin and also collects the reports of pages from other_, so tests wait on this
  // server even for foreign pages.
  ReportServer app_;
  ReportServer other_;
};

// One page makes a call for each kind of outcome and reports all the results in a single record,
// so the test waits just once. settle() keeps the type of a rejection, which shows that errors
// arrive as plain strings and not as Error objects.
TEST_F(ShellE2E, PageApiInvokeResolvesAndRejectsWithBareStrings) {
  // The application's scripts run in order, after the page API is in place.
  auto first = script_file("first.js", "window.__order = ['first:' + typeof (window.__korviShell || {}).core];");
  auto second = script_file("second.js", "window.__order.push('second');");
  app_.add_page("api", page(R"(<script>
(async () => {
  const out = {order: window.__order, hasInvoke: typeof (core() && core().invoke)};
  out.echo = await settle(core().invoke('set_app_language', {lang: 'sv'}));
  out.notFound = await settle(core().invoke('current_device_token'));
  out.notAllowed = await settle(core().invoke('no_such_command', {}));
  out.caseDiffers = await settle(core().invoke('File_sync_now', {}));
  out.module = await settle(core().invoke('plugin:window|title'));
  out.later = await settle(core().invoke('office_download', {url: 'u', filename: 'f'}));
  const raw = await settle(core().invoke('local_file_write', new Uint8Array([0, 1, 2, 255]),
                                         {headers: {'x-korvi-file-id': '42'}}));
  out.raw = raw.ok ? {isBuffer: raw.value instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(raw.value))} : raw;
  report('api', out);
})();
</script>)"));
  auto host = start(app_.origin() + "/page/api", {"--script=" + first.string(), "--script=" + second.string()});
  auto got = app_.wait_report("api");
  ASSERT_TRUE(got.has_value()) << host->err();
  const json& r = *got;
  EXPECT_EQ(r["order"], json::parse(R"(["first:object", "second"])"));
  EXPECT_EQ(r["hasInvoke"], "function");
  EXPECT_EQ(r["echo"], json::parse(R"({"ok": true, "value": {"lang": "sv"}})"));
  // This command passes the access check but has no handler in the dispatcher, hence "not found".
  // The next one is missing from the access table and is refused earlier, with the other wording.
  EXPECT_EQ(r["notFound"],
            json::parse(R"({"ok": false, "error": "Command current_device_token not found", "type": "string"})"));
  EXPECT_EQ(r["notAllowed"]["error"], "Command no_such_command not allowed by ACL");
  // Command names are compared with their case: the capital F alone is enough for a refusal.
  EXPECT_EQ(r["caseDiffers"]["error"], "Command File_sync_now not allowed by ACL");
  EXPECT_EQ(r["module"]["error"], "plugin window not found");
  // The host answers this command from a detached thread with the body it received, so the result
  // also covers answers that do not come from the main thread.
  EXPECT_EQ(r["later"], json::parse(R"({"ok": true, "value": {"url": "u", "filename": "f"}})"));
  // The header and the raw bytes came through; the answer came back as an ArrayBuffer.
  EXPECT_EQ(r["raw"], json::parse(R"({"isBuffer": true, "bytes": [52, 50, 58, 0, 1, 2, 255]})"));
  // What reached the dispatcher carried the engine's view of the caller and the committed URL.
  EXPECT_NE(host->out().find("dispatched set_app_language origin=remote:" + app_.origin() +
                             " window=main url=" + app_.origin() + "/page/api body={\"lang\":\"sv\"}"),
            std::string::npos)
      << host->out();
  // A refused call must be stopped before the dispatcher, not merely answered with an error.
  EXPECT_EQ(host->out().find("dispatched no_such_command"), std::string::npos);
}

// Runs the host four times with the same call made from different places. The report server is
// shared by all the runs and keeps the first report per name, so each caller goes by its own name.
TEST_F(ShellE2E, CallsFromOtherOriginsAreRefused) {
  // Every caller also names app_origin in the headers it may set, which must not count.
  const std::string call = R"(<script>
(async () => {
  report('@NAME@', await settle(core().invoke('set_app_language', {lang: '@NAME@'},
                                              {headers: {Origin: '@APP@', Referer: '@APP@/page/framed'}})));
})();
</script>)";
  // Fills in the caller's name first and lets page() put in the origins afterwards, so markup
  // given in more may use @OTHER@ as well.
  auto named = [&](const std::string& name, const std::string& more = "") {
    std::string body = call + more;
    replace_all(body, "@NAME@", name);
    return page(body);
  };
  // A page of another origin, a frame of another origin and a frame without an origin of its own
  // inside a page of app_origin, and a foreign page that has just sent the window to app_origin.
  other_.add_page("foreign", named("foreign"));
  // A data: document has an opaque origin, though its frame sits in a page of app_origin.
  auto data_url = [](const std::string& html) {
    std::string url = "data:text/html,";
    // The unsigned type matters: isalnum needs a value that is not negative, and a byte above 127
    // must print as two hex digits.
    for (unsigned char c : html) {
      if (std::isalnum(c) != 0) {
        url.push_back(static_cast<char>(c));
      } else {
        // "<" becomes %3C and a double quote becomes %22, so the whole document fits inside a
        // quoted src attribute. No "@" is left either, so the page() call around it finds nothing
        // to replace there.
        url += fmt::format("%{:02X}", c);
      }
    }
    return url;
  };
  app_.add_page("framed", named("top", "<iframe src=\"@OTHER@/page/frame\"></iframe><iframe src=\"" +
                                             data_url(named("dataframe")) + "\"></iframe>"));
  other_.add_page("frame", named("frame"));
  // Setting location.href only starts the navigation; the script keeps running. The five calls
  // thus leave a foreign page while the window is already on its way to app_origin, and must be
  // judged by the page that made them.
  other_.add_page("jump", page(R"(<script>
location.href = '@APP@/page/landing';
for (let i = 0; i < 5; i++) core().invoke('set_app_language', {lang: 'jumper'});
</script>)"));
  app_.add_page("landing", named("landing"));

  {
    auto host = start(other_.origin() + "/page/foreign");
    auto got = app_.wait_report("foreign");
    ASSERT_TRUE(got.has_value()) << host->err();
    EXPECT_EQ((*got)["error"], "Command set_app_language not allowed by ACL");
  }
  {
    auto host = start(app_.origin() + "/page/framed");
    auto top = app_.wait_report("top");
    auto frame = app_.wait_report("frame");
    auto data_frame = app_.wait_report("dataframe");
    ASSERT_TRUE(top.has_value() && frame.has_value() && data_frame.has_value()) << host->err();
    // The same window and the same command succeed for the top page, so the two refusals below
    // come from the frames' origins and not from the label or the command.
    EXPECT_EQ((*top)["ok"], true);
    EXPECT_EQ((*frame)["error"], "Command set_app_language not allowed by ACL");
    EXPECT_EQ((*data_frame)["error"], "Command set_app_language not allowed by ACL");
  }
  {
    auto host = start(other_.origin() + "/page/jump");
    auto landing = app_.wait_report("landing");
    ASSERT_TRUE(landing.has_value()) << host->err();
    EXPECT_EQ((*landing)["ok"], true);
    // Waits for the landing page's own line first. The jumper calls were made before that page
    // existed, so their absence is looked for only after a later call has come through.
    EXPECT_TRUE(host->wait_output("body={\"lang\":\"landing\"}"));
    EXPECT_EQ(host->out().find("jumper"), std::string::npos) << host->out();
  }
  {
    // The right origin in a window with another label: the label is the engine's too.
    app_.add_page("elsewhere", named("elsewhere"));
    // The label differs from "main" only in its first letter's case, which shows that window
    // labels are matched exactly.
    auto host = start(app_.origin() + "/page/elsewhere", {"--label=Main"});
    auto got = app_.wait_report("elsewhere");
    ASSERT_TRUE(got.has_value()) << host->err();
    EXPECT_EQ((*got)["error"], "Command set_app_language not allowed by ACL");
  }
}

// The local page is neither of the two servers, yet its call gets past the access check. It still
// reports to app_, which its no-cors POST allows.
TEST_F(ShellE2E, LocalPagesCountAsLocalCallers) {
  auto local = script_file("index.html", page(R"(<script>
(async () => {
  report('local', {href: location.href, result: await settle(core().invoke('current_device_token'))});
})();
</script>)"));
  // The host's asset function knows only /index.html, while the window asks for the root path, so
  // the page arrives only if the shell maps one to the other.
  auto host = start("korvi-app://localhost/", {"--local-page=" + local.string()});
  auto got = app_.wait_report("local");
  ASSERT_TRUE(got.has_value()) << host->err();
  EXPECT_EQ((*got)["href"], "korvi-app://localhost/");
  // "Not found" is the good outcome here: the call was let through and only then turned out to
  // have no handler. A refusal would speak of the ACL.
  EXPECT_EQ((*got)["result"]["error"], "Command current_device_token not found");
  EXPECT_NE(host->out().find("dispatched current_device_token origin=local window=main"), std::string::npos)
      << host->out();
}

TEST_F(ShellE2E, LocalOriginServesTheEmbeddedAssets) {
  // The placeholder page runs no script of its own, so a page script reports what it sees.
  std::string probe = R"(addEventListener('DOMContentLoaded', async () => {
  let bridge;
  try { bridge = await fetch('/bridge.js').then(r => r.text()); } catch (e) { bridge = String(e); }
  fetch('@APP@/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify({name: 'assets', value: {
      title: document.title, href: location.href, spinner: document.body.innerText.includes('Connecting...'),
      bridge: bridge}})});
});)";
  // This script does not go through page(), so its placeholder has to be replaced by hand. It also
  // lacks the prelude, which is why it writes out its own fetch to the report address.
  replace_all(probe, "@APP@", app_.origin());
  auto script = script_file("probe.js", probe);
  // The path names no asset. The page must come up all the same, and under the address asked for
  // rather than a rewritten one.
  auto host = start("korvi-app://localhost/no/such/asset", {"--embedded-assets", "--script=" + script.string()});
  auto got = app_.wait_report("assets");
  ASSERT_TRUE(got.has_value()) << host->err();
  EXPECT_EQ((*got)["title"], "Korvi Chat");
  EXPECT_EQ((*got)["href"], "korvi-app://localhost/no/such/asset");
  EXPECT_EQ((*got)["spinner"], true);
  // Compares the served script with the file in the source tree. If the page's fetch fails, the
  // text of the error stands here instead and shows up in the mismatch.
  EXPECT_EQ((*got)["bridge"], read_text(fs::path(KORVI_SOURCE_DIR) / "assets/page/bridge.js"));
}

// Mixes calls that must be dropped with calls that must be answered on one page. The last good
// call shows that the bad ones before it did not block the channel.
TEST_F(ShellE2E, WrongKeysHugeAndMalformedBodiesChangeNothing) {
  app_.add_page("abuse", page(R"(<script>
(async () => {
  const out = {};
  // Another key: never answered with a result; the fetch itself fails.
  out.wrongKey = await settle(fetch('korvi-ipc://localhost/' + encodeURIComponent('set_app_language\nx'), {
      method: 'POST', headers: {'Korvi-Invoke-Key': 'not-the-key', 'Content-Type': 'application/json'},
      body: '{"lang":"wrong"}'}).then(r => r.status));
  // Another key and a body over the limit: dropped for its key, before its body is read.
  out.wrongKeyHuge = await settle(fetch('korvi-ipc://localhost/wrong_key_huge', {
      method: 'POST', headers: {'Korvi-Invoke-Key': 'not-the-key'}, body: 'x'.repeat(3 << 20)}).then(r => r.status));
  // A body over the limit is dropped: its promise stays pending.
  let settled = false;
  core().invoke('set_app_language', {lang: 'x'.repeat(3 << 20)}).then(() => settled = true, () => settled = true);
  // Arguments that give no JSON text, or JSON that does not parse, reach the handler as raw bytes.
  out.noJson = await settle(core().invoke('set_app_language', () => 1));
  out.loneSurrogate = await settle(core().invoke('set_app_language', {lang: '\ud800'}));
  out.after = await settle(core().invoke('set_app_language', {lang: 'after'}));
  await new Promise(r => setTimeout(r, 500));
  out.hugeSettled = settled;
  report('abuse', out);
})();
</script>)"));
  // The limit is 1 MiB, or 1048576 bytes. The large bodies hold 3 << 20, or 3145728, characters,
  // well over it.
  auto host = start(app_.origin() + "/page/abuse", {"--max-body=1048576"});
  auto got = app_.wait_report("abuse");
  ASSERT_TRUE(got.has_value()) << host->err();
  EXPECT_EQ((*got)["wrongKey"]["ok"], false);
  EXPECT_EQ((*got)["wrongKeyHuge"]["ok"], false);
  // The page waits half a second after its last answered call before it reads this flag, to give a
  // late answer time to show up.
  EXPECT_EQ((*got)["hugeSettled"], false);
  // The host rejects with this text only when a body is marked raw, so it proves that the call
  // reached the handler and in what form.
  EXPECT_EQ((*got)["noJson"]["error"], "raw body");
  EXPECT_EQ((*got)["loneSurrogate"]["error"], "raw body");
  EXPECT_EQ((*got)["after"], json::parse(R"({"ok": true, "value": {"lang": "after"}})"));
  // The newline sent inside the command name is written as the characters \x0a, so the name cannot
  // break the message into two lines.
  EXPECT_TRUE(host->wait_err("[korvi] dropped a call of command set_app_language\\x0ax with a wrong invoke key\n"))
      << host->err();
  EXPECT_TRUE(host->wait_err("[korvi] dropped a call of command set_app_language: its body is larger than"))
      << host->err();
  // The second wrong key came within the same second as the first: its line is held back.
  EXPECT_EQ(host->err().find("wrong_key_huge"), std::string::npos) << host->err();
  // One search covers both dropped calls: neither the body with "wrong" nor the command
  // wrong_key_huge may reach the dispatcher, which prints names and bodies.
  EXPECT_EQ(host->out().find("wrong"), std::string::npos) << host->out();
  EXPECT_TRUE(host->alive());
}

// Two limits at once: one on a single body and one on the sum of the bodies being held. The
// foreign frame sits inside the page that fills the second limit, so its refusals must also be
// independent of how much is in flight.
TEST_F(ShellE2E, RefusedCallsAreAnsweredBeforeTheirBodyIsReadAndBodiesInFlightHaveACap) {
  // A foreign frame's call is refused for who it is, whatever its body: at once, not after reading
  // a body over the per-call limit (which would drop it unanswered).
  other_.add_page("bigframe", page(R"(<script>
(async () => {
  const big = 'x'.repeat(3 << 20);
  report('bigframe', {known: await settle(core().invoke('set_app_language', {lang: big})),
                      unknown: await settle(core().invoke('no_such_command', {lang: big}))});
})();
</script>)"));
  // Two held calls of 1.5 MiB each do not fit into 2 MiB: one of them is answered with an error.
  // Once they are answered, their bytes are free again.
  app_.add_page("inflight", page(R"(<script>
(async () => {
  const pad = 'x'.repeat(1536 << 10);
  const held = [core().invoke('set_app_language', {lang: 'hold', pad}),
                core().invoke('set_app_language', {lang: 'hold', pad})].map(settle);
  const refused = await Promise.race(held);
  const release = await settle(core().invoke('set_app_language', {lang: 'release'}));
  const both = await Promise.all(held);
  const after = await settle(core().invoke('set_app_language', {lang: 'after', pad}));
  report('inflight', {refused, release, both, after: after.ok && after.value.lang});
})();
</script><iframe src="@OTHER@/page/bigframe"></iframe>)"));
  // The per-call limit is 2621440 bytes and the cap in flight is 2097152. A padded call has 1536
  // << 10, or 1572864, so one fits under both, while two make 3145728 and exceed the cap. The
  // frame's 3145728 exceed the per-call limit by themselves.
  auto host = start(app_.origin() + "/page/inflight", {"--max-body=2621440", "--max-in-flight=2097152"});
  auto frame = app_.wait_report("bigframe");
  auto inflight = app_.wait_report("inflight");
  ASSERT_TRUE(frame.has_value() && inflight.has_value()) << host->err();
  EXPECT_EQ((*frame)["known"]["error"], "Command set_app_language not allowed by ACL");
  EXPECT_EQ((*frame)["unknown"]["error"], "Command no_such_command not allowed by ACL");
  const std::string over = "Command set_app_language refused: the calls in flight would hold more than 2097152 bytes";
  // The host answers a held call only on "release", so the first of the two to settle has to be
  // the one turned away.
  EXPECT_EQ((*inflight)["refused"]["error"], over);
  const json& both = (*inflight)["both"];
  // Adds two comparisons as numbers: exactly one call failed. Which one is left open, since the
  // two requests may arrive in either order.
  EXPECT_EQ((both[0]["ok"] == false) + (both[1]["ok"] == false), 1) << both;
  EXPECT_TRUE(both[0]["value"] == "released" || both[1]["value"] == "released") << both;
  // This call carries the same padding again, and fits only if the bytes of the released call no
  // longer count: both together would be over the cap.
  EXPECT_EQ((*inflight)["after"], "after");
  // The foreign frame's bodies were never read, so nothing was dropped for its size.
  EXPECT_EQ(host->err().find("larger than"), std::string::npos) << host->err();
  EXPECT_TRUE(host->alive());
}

TEST_F(ShellE2E, PageHooksNeverSeeTheInvokeKey) {
  // Everything a page can hook after document start, on the way of a call: Headers and its
  // iterators, fetch, Request, getters and an iterator on Object.prototype, the array iterator and
  // the function callers. Each hook looks at its receiver and arguments for a 64-hex-digit text.
  const std::string hooks = R"(<script>
const KEYLIKE = /[0-9a-f]{64}/i;
const realApply = Reflect.apply;
const ownKeys = Reflect.ownKeys;
const describe = Object.getOwnPropertyDescriptor;
const entriesOf = Headers.prototype.entries;
const NativeHeadersCtor = Headers;
const seen = [];
let busy = false;
// Looks through `value` and what it holds, a few levels deep, without calling anything hooked.
function scan(where, value, depth) {
  if (typeof value === 'string') {
    if (KEYLIKE.test(value)) seen.push(where);
    return;
  }
  if (!value || (typeof value !== 'object' && typeof value !== 'function') || depth > 4) return;
  try {
    if (value instanceof NativeHeadersCtor) {
      const it = realApply(entriesOf, value, []);
      for (let e = it.next(); !e.done; e = it.next()) scan(where, e.value[1], depth + 1);
    }
    const keys = ownKeys(value);
    for (let i = 0; i < keys.length; i++) {
      const d = describe(value, keys[i]);
      if (d && 'value' in d) scan(where + '.' + String(keys[i]), d.value, depth + 1);
    }
  } catch (e) {}
}
function look(where, self, args) {
  if (busy) return;
  busy = true;
  try { scan(where, self, 0); scan(where, args, 0); } finally { busy = false; }
}
function wrap(object, name, where) {
  const original = object[name];
  if (typeof original !== 'function') return;
  object[name] = function (...args) { look(where, this, args); return realApply(original, this, args); };
}
for (const name of ['set', 'append', 'get', 'has', 'forEach', 'entries', 'keys', 'values'])
  wrap(Headers.prototype, name, 'Headers.' + name);
Headers.prototype[Symbol.iterator] = Headers.prototype.entries;
window.Headers = function (...args) { look('new Headers', null, args); return new NativeHeadersCtor(...args); };
window.Headers.prototype = NativeHeadersCtor.prototype;
wrap(window, 'fetch', 'fetch');
const NativeRequest = Request;
window.Request = function (...args) { look('new Request', null, args); return new NativeRequest(...args); };
const getters = ['headers', 'method', 'body', 'mode', 'signal', 'integrity', 'redirect', 'referrer', 'referrerPolicy',
                 'keepalive', 'window', 'priority', 'duplex', 'cache', 'credentials', 'Korvi-Invoke-Key',
                 'Content-Type', Symbol.iterator];
for (const name of getters) {
  Object.defineProperty(Object.prototype, name,
                        {__proto__: null, configurable: true, get() { look('Object.' + String(name), this, []); }});
}
wrap(Array.prototype, Symbol.iterator, 'Array.iterator');
wrap(Function.prototype, 'call', 'call');
wrap(Function.prototype, 'apply', 'apply');
wrap(Reflect, 'apply', 'Reflect.apply');
wrap(JSON, 'stringify', 'JSON.stringify');
wrap(Promise.prototype, 'then', 'then');
wrap(String.prototype, 'toLowerCase', 'toLowerCase');
function clean() {
  for (let i = 0; i < getters.length; i++) delete Object.prototype[getters[i]];
}
</script>)";
  // Puts a page together in a fixed order: the prelude, then before, then the hooks, then the
  // call. Code in before runs unhooked, which the frame needs because its guessed key is itself 64
  // hex digits long and would be recorded in seen.
  auto caller = [&](const std::string& name, const std::string& before = "") {
    std::string body = before + hooks + R"(<script>
(async () => {
  // The getters stay while the call is made; what the page does afterwards needs them gone.
  const result = core().invoke('set_app_language', {lang: '@NAME@'}, {headers: {'x-korvi-file-id': '1'}});
  clean();
  const settled = await settle(result);
  report('@NAME@', {seen, settled});
})();
</script>)";
    replace_all(body, "@NAME@", name);
    return page(body);
  };
  // The frame's address is joined in directly, because caller() has already run the text through
  // page() and a placeholder added here would stay as it is.
  app_.add_page("hooked", caller("top") + "<iframe src=\"" + other_.origin() + "/page/hookedframe\"></iframe>");
  // A foreign frame that guesses a key (before it hooks anything): its call is dropped, never answered.
  other_.add_page("hookedframe", caller("frame", R"(<script>
fetch('korvi-ipc://localhost/set_app_language', {method: 'POST', body: '{"lang":"guessed"}',
    headers: {'Korvi-Invoke-Key': '0'.repeat(64), 'Content-Type': 'application/json'}})
  .then(r => report('guess', {status: r.status}), e => report('guess', {failed: true}));
</script>)"));
  auto host = start(app_.origin() + "/page/hooked");
  auto top = app_.wait_report("top");
  auto frame = app_.wait_report("frame");
  auto guess = app_.wait_report("guess");
  ASSERT_TRUE(top.has_value() && frame.has_value() && guess.has_value()) << host->err();
  // An empty list means that no hook met a key-like text in a receiver or an argument. The next
  // check shows that the call itself still worked with all the hooks in place.
  EXPECT_EQ((*top)["seen"], json::array());
  EXPECT_EQ((*top)["settled"], json::parse(R"({"ok": true, "value": {"lang": "top"}})"));
  EXPECT_EQ((*frame)["seen"], json::array());
  EXPECT_EQ((*frame)["settled"]["error"], "Command set_app_language not allowed by ACL");
  // The request must fail outright. A status, even one for an error, would be reported as status
  // and not as failed.
  EXPECT_EQ((*guess)["failed"], true);
  EXPECT_TRUE(host->wait_err("[korvi] dropped a call of command set_app_language with a wrong invoke key"))
      << host->err();
  EXPECT_EQ(host->out().find("guessed"), std::string::npos) << host->out();
}

// Uses two hosts on the same local page. The first starts on a page of app_origin, which must not
// get there; the second starts on the local page itself and shows that it does load and report
// when the shell opens it.
TEST_F(ShellE2E, RemotePagesCannotOpenTheLocalOrigin) {
  // The shell's own local page: a page that reached it would call as a local caller.
  auto local = script_file("index.html", page(R"(<script>
core().invoke('set_app_language', {lang: 'local'}).finally(() => report('local', {href: location.href}));
</script>)"));
  // A page of app_origin tries every way into the local origin: frames (directly and through a
  // redirect), then the top level (directly and through a redirect); it reports from where it is.
  app_.add_page("reach", page(R"(<iframe src="korvi-app://localhost/framed"></iframe>
<iframe src="@APP@/redirect?to=korvi-app%3A%2F%2Flocalhost%2Fframe-redirected"></iframe>
<script>
addEventListener('load', () => {
  location.href = 'korvi-app://localhost/top';
  setTimeout(() => { location.href = '@APP@/redirect?to=korvi-app%3A%2F%2Flocalhost%2Ftop-redirected'; }, 700);
  setTimeout(() => report('stayed', {href: location.href}), 1400);
});
</script>)"));
  auto host = start(app_.origin() + "/page/reach", {"--local-page=" + local.string()});
  // This report leaves the page 1400 ms after load, behind the top-level attempts at 0 and 700 ms.
  // If one of them had replaced the page, its timer would be gone and the wait would run out.
  auto stayed = app_.wait_report("stayed");
  ASSERT_TRUE(stayed.has_value()) << host->err();
  EXPECT_EQ((*stayed)["href"], app_.origin() + "/page/reach");
  // A zero timeout looks without waiting, as the attempts are over. It also shows that the report
  // awaited further down can only come from the second host.
  EXPECT_FALSE(app_.wait_report("local", 0s).has_value());
  EXPECT_EQ(host->out().find("origin=local"), std::string::npos) << host->out();

  // The shell itself still opens its local pages, which serve as before.
  auto own = start("korvi-app://localhost/", {"--local-page=" + local.string()});
  auto reached = app_.wait_report("local");
  ASSERT_TRUE(reached.has_value()) << own->err();
  EXPECT_EQ((*reached)["href"], "korvi-app://localhost/");
}

// The page sends all the unusual requests itself and reports how each ended, while the test reads
// the host's error output to see which of them were counted as calls.
TEST_F(ShellE2E, ChannelTakesOnlyPostsToItsHostNamesCallsAsSentAndLimitsItsLines) {
  app_.add_page("hygiene", page(R"(<script>
(async () => {
  const out = {};
  out.nul = await settle(core().invoke('a\u0000b'));
  out.accent = await settle(core().invoke('caf\u00e9'));
  const wrong = {'Korvi-Invoke-Key': 'not-the-key'};
  const status = p => p.then(r => r.status, () => 'failed');
  // Neither of these is a call: no wrong-key line names them.
  out.get = await status(fetch('korvi-ipc://localhost/get_call', {headers: wrong}));
  out.elsewhere = await status(fetch('korvi-ipc://elsewhere/host_call', {method: 'POST', headers: wrong, body: '{}'}));
  // A flood of wrong keys gets one line; the next line, a second later, counts the rest.
  const flood = [];
  for (let i = 0; i < 40; i++) {
    flood.push(status(fetch('korvi-ipc://localhost/flood_' + i, {method: 'POST', headers: wrong, body: '{}'})));
  }
  out.flood = await Promise.all(flood);
  await new Promise(r => setTimeout(r, 1100));
  out.last = await status(fetch('korvi-ipc://localhost/flood_last', {method: 'POST', headers: wrong, body: '{}'}));
  report('hygiene', out);
})();
</script>)"));
  auto host = start(app_.origin() + "/page/hygiene");
  auto got = app_.wait_report("hygiene");
  ASSERT_TRUE(got.has_value()) << host->err();
  // The zero character in the name is written out as \x00 in the error, so the text is not cut
  // short there. The accented name below comes back unchanged.
  EXPECT_EQ((*got)["nul"]["error"], "Command a\\x00b not allowed by ACL");
  EXPECT_EQ((*got)["accent"]["error"], "Command caf\u00e9 not allowed by ACL");
  EXPECT_EQ((*got)["get"], "failed");
  EXPECT_EQ((*got)["elsewhere"], "failed");
  EXPECT_EQ((*got)["flood"], json(std::vector<std::string>(40, "failed")));
  EXPECT_EQ((*got)["last"], "failed");
  // The page's report and the host's error output travel separately, so the line is waited for
  // before the output is copied and taken apart.
  ASSERT_TRUE(host->wait_err("flood_last")) << host->err();
  std::string err = host->err();
  EXPECT_EQ(err.find("get_call"), std::string::npos) << err;
  EXPECT_EQ(err.find("host_call"), std::string::npos) << err;
  std::vector<std::string> lines;
  // Collects each message up to the end of its line. For a last line without a newline, find gives
  // npos and substr simply takes the rest.
  for (std::size_t at = err.find("[korvi] dropped"); at != std::string::npos; at = err.find("[korvi] dropped", at + 1)) {
    lines.push_back(err.substr(at, err.find('\n', at) - at));
  }
  ASSERT_EQ(lines.size(), 2u) << err;
  // The forty requests run side by side, so any of them may be the one that gets the line; only
  // the common prefix is compared.
  EXPECT_TRUE(lines[0].starts_with("[korvi] dropped a call of command flood_")) << lines[0];
  // Of forty calls one was written and 39 were held back. The page's pause of 1100 ms puts
  // flood_last past the one-second span, so it gets a line that carries this count.
  EXPECT_EQ(lines[1],
            "[korvi] dropped a call of command flood_last with a wrong invoke key (39 more left out since the last "
            "such line)");
}

// Checks the window from both sides: the page reports its user agent and inner size, and the host
// prints what the window's own queries returned. The expected values are those the host sets in
// its options.
TEST_F(ShellE2E, WindowMainHasItsTitleSizeAndUserAgent) {
  app_.add_page("window", page(R"(<script>
addEventListener('load', () => report('window',
    {ua: navigator.userAgent, width: innerWidth, height: innerHeight}));
</script>)"));
  auto host = start(app_.origin() + "/page/window");
  auto got = app_.wait_report("window");
  ASSERT_TRUE(got.has_value()) << host->err();
  EXPECT_EQ((*got)["ua"], "KorviChat/1.0 (Desktop)");
  // innerWidth is the page's own area, so the requested size has to apply to the content and not
  // to a frame around it.
  EXPECT_EQ((*got)["width"], 1200);
  EXPECT_EQ((*got)["height"], 800);
  EXPECT_NE(host->out().find("window label=main title=Korvi size=1200x800 visible=1"), std::string::npos)
      << host->out();
}

TEST_F(ShellE2E, CloseRequestGoesThroughTheHookWhichKeepsTheWindow) {
  // Asks for the close, waits half a second for it to take effect, and then calls again. The
  // second answer can only come if the page and its window are still there.
  app_.add_page("close", page(R"(<script>
addEventListener('load', async () => {
  await core().invoke('set_app_language', {lang: 'close'});
  await new Promise(r => setTimeout(r, 500));
  report('close', await settle(core().invoke('set_app_language', {lang: 'still here'})));
});
</script>)"));
  auto host = start(app_.origin() + "/page/close");
  auto got = app_.wait_report("close");
  ASSERT_TRUE(got.has_value()) << host->err();
  EXPECT_EQ((*got)["ok"], true);
  std::string out = host->out();
  EXPECT_NE(out.find("close asked: ok\n"), std::string::npos) << out;
  // The host says yes only if hide() succeeded and a query afterwards found the window not
  // visible. It then prevents the close.
  EXPECT_NE(out.find("close requested for main, hidden: yes\n"), std::string::npos) << out;
  EXPECT_TRUE(host->alive());
}

TEST_F(ShellE2E, PagesGetTheContextsPageApiScripts) {
  // A script added to the context's list reaches every frame, after the core one.
  auto probe = script_file("probe.js", "window.__probe = typeof window.__korviShell;");
  app_.add_page("probed", page(R"(<script>
report('probed', {probe: window.__probe, invoke: typeof (core() && core().invoke)});
</script>)"));
  auto host = start(app_.origin() + "/page/probed", {"--api-script=" + probe.string()});
  auto got = app_.wait_report("probed");
  ASSERT_TRUE(got.has_value()) << host->err();
  // The probe took the type of the page API as it ran. Had it come before the core script, this
  // would be "undefined", even though invoke is there by the time the page looks.
  EXPECT_EQ((*got)["probe"], "object");
  EXPECT_EQ((*got)["invoke"], "function");
}

// Each feature must have a defined ending when its service is missing: a permission settles as
// denied, a notification raises its error event, and a taken click leaves the page where it is.
TEST_F(ShellE2E, ServicesPageScriptsComeWithTheContextAndKeepPagesWorkingWithoutTheirServices) {
  // The host registers none of the shell's services, yet its pages get their scripts from the
  // context's list: window.Notification, the shell service's _blank links and the opener's
  // Control-clicks. Their calls are answered as for a missing module, and the page goes on.
  app_.add_page("services", page(R"(
<a id="blank" href="https://example.invalid/blank" target="_blank">blank</a>
<a id="plain" href="@APP@/page/elsewhere">plain</a>
<a id="fragment" href="#here">fragment</a>
<script>
function click(id, modifiers) {
  const event = new MouseEvent('click', Object.assign({bubbles: true, cancelable: true}, modifiers));
  return document.getElementById(id).dispatchEvent(event) ? 'kept' : 'taken';
}
addEventListener('load', async () => {
  const out = {shellsOwn: String(window.Notification).startsWith('class Notification')};
  out.permission = await settle(Notification.requestPermission());
  out.afterwards = Notification.permission;
  out.shown = await new Promise((resolve) => {
    const made = new Notification('Title', {body: 'body'});
    made.onshow = () => resolve('show');
    made.onerror = () => resolve('error');
  });
  out.notify = await settle(core().invoke('plugin:notification|notify', {title: 'Title'}));
  out.open = await settle(core().invoke('plugin:shell|open', {path: 'https://example.invalid/'}));
  out.blank = click('blank', {});
  out.controlClick = click('plain', {ctrlKey: true});
  out.shiftClick = click('plain', {shiftKey: true});
  out.plainClick = click('fragment', {});
  out.location = location.pathname;
  report('services', out);
});
</script>)"));
  auto host = start(app_.origin() + "/page/services");
  auto got = app_.wait_report("services");
  ASSERT_TRUE(got.has_value()) << host->err();
  const json& r = *got;
  // A class turns into its source text, which starts with "class"; a function built into the
  // engine would start with "function". This tells the shell's replacement from the engine's own.
  EXPECT_EQ(r["shellsOwn"], true);
  // The promise resolves with "denied" and does not reject, so pages that only look at the answer
  // need no error handling of their own.
  EXPECT_EQ(r["permission"], json::parse(R"({"ok": true, "value": "denied"})"));
  EXPECT_EQ(r["afterwards"], "denied");
  EXPECT_EQ(r["shown"], "error");
  EXPECT_EQ(r["notify"]["error"], "plugin notification not found");
  EXPECT_EQ(r["open"]["error"], "plugin shell not found");
  // "taken" means that dispatchEvent returned false, which happens when a listener called
  // preventDefault on the click.
  EXPECT_EQ(r["blank"], "taken");
  EXPECT_EQ(r["controlClick"], "taken");
  EXPECT_EQ(r["shiftClick"], "taken");
  // An unmodified click on a fragment link must be left to the page, so the scripts may not take
  // every click on a link.
  EXPECT_EQ(r["plainClick"], "kept");
  EXPECT_EQ(r["location"], "/page/services");
  EXPECT_TRUE(host->alive());
}

// The page reports from a window that was never shown, so loading and scripts must not wait for it
// to become visible.
TEST_F(ShellE2E, HiddenWindowStillLoadsItsPageAndRunsItsScripts) {
  auto flag = script_file("flag.js", "window.__flag = 'set at document start';");
  app_.add_page("hidden", page(R"(<script>
report('hidden', {flag: window.__flag, api: typeof (core() && core().invoke)});
</script>)"));
  auto host = start(app_.origin() + "/page/hidden", {"--hidden", "--script=" + flag.string()});
  auto got = app_.wait_report("hidden");
  ASSERT_TRUE(got.has_value()) << host->err();
  EXPECT_EQ((*got)["flag"], "set at document start");
  EXPECT_EQ((*got)["api"], "function");
  // Comes from the line the host prints in setup, after asking the window itself, and confirms
  // that the flag took effect.
  EXPECT_NE(host->out().find("visible=0"), std::string::npos) << host->out();
}

TEST_F(ShellE2E, CommittedUrlIsTheLoadedPageNeverTheRequestedOne) {
  // The target sits behind the 1.5-second pause, so the call is made while the navigation has
  // begun but the old page is still the committed one.
  app_.add_page("go", page(R"(<script>
addEventListener('load', () => {
  location.href = '@APP@/slow/arrived';
  core().invoke('set_app_language', {lang: 'while-loading'});
});
</script>)"));
  // Pages are stored by name for both paths, so this one is served under /slow/arrived although it
  // is added like the others.
  app_.add_page("arrived", page(R"(<script>
core().invoke('set_app_language', {lang: 'arrived'}).then(v => report('arrived', v));
</script>)"));
  auto host = start(app_.origin() + "/page/go");
  ASSERT_TRUE(app_.wait_report("arrived").has_value()) << host->err();
  std::string out = host->out();
  // The URL printed by the dispatcher must still be that of the calling page. The requested
  // address may show only in the second line, once that page has loaded and called by itself.
  EXPECT_NE(out.find("url=" + app_.origin() + "/page/go body={\"lang\":\"while-loading\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("url=" + app_.origin() + "/slow/arrived body={\"lang\":\"arrived\"}"), std::string::npos) << out;
}

TEST_F(ShellE2E, EventLoopRunsEventsAndEndsWithTheExitCode) {
  app_.add_page("quit", page(R"(<script>
core().invoke('set_app_language', {lang: 'quit:7'});
</script>)"));
  // The last argument is a document path with a space in it. It has to come out as a file URL,
  // with the space as %20, in an opened event right after ready.
  auto host = start(app_.origin() + "/page/quit", {"/tmp/some doc.txt"});
  // Nothing is reported by this page; the host's end is the signal. The 7 travels from the page's
  // text through exit() on another thread to the process's exit code.
  EXPECT_EQ(host->wait_exit(), 7) << host->err();
  std::string out = host->out();
  EXPECT_NE(out.find("run event ready\nrun event opened file:///tmp/some%20doc.txt\n"), std::string::npos) << out;
  // The host's helper thread asks for this before it calls exit(), so the loop is still running
  // and the work is done on the main thread.
  EXPECT_NE(out.find("post_and_wait ran on the main thread: yes\n"), std::string::npos) << out;
  // The lines must follow one another directly. The host joins the asking thread inside its exit
  // event, so the last line appears only if that late request returned.
  EXPECT_NE(out.find("run event exit_requested 7\nrun event exit 7\npost_and_wait after the loop returned\n"),
            std::string::npos)
      << out;
  // The request made after the loop returns without its work having been run.
  EXPECT_EQ(out.find("ran after the loop"), std::string::npos) << out;

  auto failing = start(app_.origin() + "/page/quit", {"--fail-setup"});
  // A failed setup ends with 1, whereas the host itself returns 2 when the context or the build
  // fails, so this code shows that the failure came from setup.
  EXPECT_EQ(failing->wait_exit(), 1);
  EXPECT_NE(failing->err().find("Failed to setup app: no home folder\n"), std::string::npos) << failing->err();
  EXPECT_EQ(failing->out().find("run event"), std::string::npos);
}

}  // namespace

// The real updater against a loopback HTTP server, with packages signed at test time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "file_sync/settings/test_files.h"
#include "platform/crypto.h"
#include "shell/fake/fake_shell.h"
#include "shell/updater/signing_kit.h"
#include "shell/updater/updater_service.h"
#include "support/page_server.h"
#include "updates/update_thread.h"

namespace shell::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// These bytes are both what the tests sign and what "/package" serves; the two must stay identical
// or verification fails.
constexpr std::string_view kPackage = "#!/bin/sh\necho korvi 1.2.0\n";

using file_sync::testing::read_text;

// Serves the release document that a test sets, and packages: "/package" (the signed bytes),
// "/tampered" (other bytes), "/moved" (a redirect to "/package"); everything else is 404.
class UpdateServer {
 public:
  // The handlers run on the server's side while the test is blocked in a call to the updater,
  // hence the mutex. Members are built in declaration order, so the mutex and the document exist
  // before a request can arrive.
  UpdateServer()
      : server_([this](httplib::Server& server) {
          // The first group captures the target that the updater put into the address. Braces are
          // outside the character set, so an endpoint whose placeholder was left in would get 404
          // instead of a document.
          server.Get(R"(/downloads/desktop-update-([a-z0-9_-]+)\.json)", [this](const auto& request, auto& response) {
            std::lock_guard lock(mu_);
            last_target_ = request.matches[1];
            response.status = document_status_;
            // A 204 answer carries no body; it is how the endpoint says that there is no update,
            // and it is the state before a test calls answer().
            if (document_status_ != 204) response.set_content(document_, "application/json");
          });
          server.Get("/package", [](const auto&, auto& response) {
            response.set_content(std::string(kPackage), "application/octet-stream");
          });
          server.Get("/tampered", [](const auto&, auto& response) {
            response.set_content("#!/bin/sh\necho something else\n", "application/octet-stream");
          });
          server.Get("/moved", [](const auto&, auto& response) { response.set_redirect("/package"); });
          // Redirects away from the loopback host: to plain http elsewhere, and round in a loop.
          server.Get("/away", [](const auto&, auto& response) {
            response.set_redirect("http://updates.korvi.test/package");
          });
          // This never ends by itself, so the client's own redirect limit has to stop it.
          server.Get("/loop", [](const auto&, auto& response) { response.set_redirect("/loop"); });
        }) {}

  std::string origin() const { return server_.origin(); }
  // Status and body change under one lock, so a request never sees the new status with the old
  // body. Leaving out the document clears the previous one.
  void answer(int status, std::string document = {}) {
    std::lock_guard lock(mu_);
    document_status_ = status;
    document_ = std::move(document);
  }
  std::string last_target() const {
    std::lock_guard lock(mu_);
    return last_target_;
  }

 private:
  mutable std::mutex mu_;
  int document_status_ = 204;  // Guarded by mu_.
  std::string document_;       // Guarded by mu_.
  std::string last_target_;    // Guarded by mu_.
  test_support::PageServer server_;  // Last: it stops before the state its handlers read goes.
};

// The key pairs are shared by the whole suite, since making them runs an outside tool. The server,
// the folder and the program file are new for each test, so an install in one test cannot show up
// in another.
class UpdaterTest : public test_support::SigningKitTest {
 protected:
  void SetUp() override {
    SigningKitTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would carry on here.
    if (HasFatalFailure()) return;
    exe_ = folder_.path() / "korvi";
    file_sync::testing::write_text(exe_, "old program");
  }
  UpdaterOptions options(std::string pubkey) const {
    UpdaterOptions options;
    options.endpoints = {server_.origin() + "/downloads/desktop-update-{{target}}.json"};
    options.pubkey = std::move(pubkey);
    // The versions that the tests offer are chosen against this one: 1.2.0 is newer, 1.1.3-rc.1 is
    // not.
    options.current_version = "1.1.3";
    options.executable = exe_;
    options.connect_timeout = std::chrono::seconds(5);
    // Kept short because the silent-endpoint test has to wait for it to run out.
    options.stall_timeout = std::chrono::seconds(1);
    return options;
  }

  // Returns null after recording the failure, so callers assert the pointer before using it. The
  // error is read only when there is one, as reading it from a successful result is undefined.
  std::shared_ptr<Updater> updater(std::string pubkey) {
    auto made = make_updater_service(options(std::move(pubkey)))->updater();
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made.value_or(nullptr);
  }

  // The doubled braces come out of fmt as single ones. Version and path go in without JSON
  // escaping, so they must hold no quotes or backslashes. The signature file has several lines,
  // and Base64 makes it fit in a JSON string.
  std::string document(std::string_view version, std::string_view path, std::string_view signature) const {
    return fmt::format(R"({{"version":"{}","url":"{}{}","signature":"{}","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z"}})",
                       version, server_.origin(), path, platform::base64_encode(signature));
  }

  UpdateServer server_;
  file_sync::testing::TempDir folder_;
  fs::path exe_;
};

TEST_F(UpdaterTest, OffersOnlyAGreaterVersion) {
  auto u = updater(kit_->pubkey());
  ASSERT_TRUE(u);
  const std::string signature = kit_->sign(kPackage);

  server_.answer(204);
  // The result has two levels: the outer one says whether the check worked, the inner one whether
  // there is an update. No update is a success with an empty inner value.
  auto none = u->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
#if defined(__x86_64__)
  EXPECT_EQ(server_.last_target(), "linux-x86_64");
#endif

  // In turn: lower, equal, equal apart from build metadata, and a pre-release of the running
  // version, which ranks below it. The rest of the document is valid, so the version alone
  // decides.
  for (const char* version : {"1.0.0", "1.1.3", "1.1.3+build.9", "1.1.3-rc.1"}) {
    server_.answer(200, document(version, "/package", signature));
    auto not_newer = u->check();
    ASSERT_TRUE(not_newer) << version << ": " << not_newer.error();
    EXPECT_FALSE(*not_newer) << version;
  }

  server_.answer(200, document("1.2.0", "/package", signature));
  auto offered = u->check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "1.2.0");
  EXPECT_EQ((*offered)->current_version, "1.1.3");
  EXPECT_EQ((*offered)->download_url, server_.origin() + "/package");
  EXPECT_EQ((*offered)->notes, "Fixes");
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsAGoodPackage) {
  auto u = updater(kit_->pubkey());
  ASSERT_TRUE(u);
  // Prehashed and legacy signatures, the latter behind a redirect.
  for (auto [legacy, path] : {std::pair{false, "/package"}, std::pair{true, "/moved"}}) {
    // The previous round left the new package here; without this reset the second round's content
    // check would pass even if nothing was installed.
    file_sync::testing::write_text(exe_, "old program");
    server_.answer(200, document("1.2.0", path, kit_->sign(kPackage, legacy)));
    auto update = u->check();
    ASSERT_TRUE(update && *update) << path;
    // The signature is checked during the download, so the bytes handed to install() below have
    // already been verified.
    auto package = u->download(**update);
    ASSERT_TRUE(package) << path << ": " << package.error();
    EXPECT_EQ(*package, kPackage);
    auto installed = u->install(**update, *package);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_text(exe_), kPackage);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
  }
}

TEST_F(UpdaterTest, FailuresNameWhatFailedAndLeaveTheProgramUntouched) {
  const std::string good = kit_->sign(kPackage);
  std::string tampered_comment = good;
  // Puts a 9 in front of the number, so timestamp:1766700000 becomes timestamp:91766700000. The
  // file keeps its form and the package signature still matches; only the global signature, which
  // covers the trusted comment, can tell. Had signing failed, the text would be empty and
  // replace() would throw.
  tampered_comment.replace(tampered_comment.find("timestamp:"), 10, "timestamp:9");
  struct Case {
    const char* name;
    std::string pubkey;
    std::string path;
    std::string signature;
    const char* error;
  };
  // Each row spoils one thing. An empty key does not stop the updater from being built or from
  // checking; it makes the download fail.
  const Case cases[] = {
      {"tampered package", kit_->pubkey(), "/tampered", good, "the package does not match its signature"},
      {"wrong key id", kit_->pubkey(), "/package", kit_->sign(kPackage, false, true), "signed with another key"},
      {"tampered trusted comment", kit_->pubkey(), "/package", tampered_comment,
       "the trusted comment does not match its global signature"},
      {"truncated signature", kit_->pubkey(), "/package", good.substr(0, good.size() / 2),
       "not a whole minisign signature"},
      {"missing package", kit_->pubkey(), "/gone", good, "Download request failed with status: 404 Not Found"},
      {"no key built in", "", "/package", good, "no updater public key is configured"},
  };
  for (const auto& c : cases) {
    auto u = updater(c.pubkey);
    ASSERT_TRUE(u) << c.name;
    server_.answer(200, document("1.2.0", c.path, c.signature));
    auto update = u->check();
    // The check still offers the update in each case, since it does not look at the signature or
    // the package. That pins the failure to download().
    ASSERT_TRUE(update && *update) << c.name;
    auto package = u->download(**update);
    ASSERT_FALSE(package) << c.name;
    EXPECT_THAT(package.error(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(read_text(exe_), "old program") << c.name;
  }
}

TEST_F(UpdaterTest, AnUnreadableAnswerIsAnError) {
  auto u = updater(kit_->pubkey());
  ASSERT_TRUE(u);
  // The second document also has an address that would be refused, yet the missing member must be
  // named. The bodies of the last two rows are not JSON either, so the status has to be judged
  // before the body is parsed.
  const std::tuple<int, std::string, const char*> cases[] = {
      {200, "<html>maintenance</html>", "the update document is not JSON"},
      {200, R"({"version":"1.2.0","url":"http://h/k"})", "missing field `signature`"},
      {500, "oops", "the endpoint answered with status 500 Internal Server Error"},
      {404, "", "the endpoint answered with status 404 Not Found"},
  };
  for (const auto& [status, body, error] : cases) {
    server_.answer(status, body);
    auto checked = u->check();
    ASSERT_FALSE(checked) << body;
    EXPECT_THAT(checked.error(), HasSubstr(error)) << body;
  }
}

TEST_F(UpdaterTest, AnEndpointThatNeverAnswersEndsTheAttempt) {
  // A listening socket that is never accepted from: the connection is made, no byte ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  // The port stays zero, which lets the system choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The system completes connections to a listening socket by itself, so connecting succeeds and
  // the stall timeout, not the connect timeout, has to end the attempt.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  // Writes the chosen port back into the address, for use in the endpoint below.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto settings = options(kit_->pubkey());
  // fmt halves the braces, so four on each side leave the two that the placeholder needs.
  settings.endpoints = {fmt::format("http://127.0.0.1:{}/downloads/desktop-update-{{{{target}}}}.json",
                                    ntohs(address.sin_port))};
  auto u = make_updater_service(settings)->updater();
  ASSERT_TRUE(u) << u.error();
  const auto start = std::chrono::steady_clock::now();
  auto checked = (*u)->check();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  // A failing ASSERT returns at once, so the socket is closed before this.
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("update check failed: "));
  // Far above the 1 second stall limit and the 5 second connect limit together, so a slow machine
  // passes while an endless wait does not.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(UpdaterTest, BuildingNeedsAnEndpointAndAWellFormedKey) {
  auto settings = options(kit_->pubkey());
  settings.endpoints.clear();
  // Making the service succeeds even with unusable options; the error comes when the updater is
  // asked for.
  auto no_endpoint = make_updater_service(settings)->updater();
  ASSERT_FALSE(no_endpoint);
  EXPECT_THAT(no_endpoint.error(), HasSubstr("no update endpoint is configured"));

  auto bad_key = make_updater_service(options("not a key"))->updater();
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error(), HasSubstr("the updater public key is not Base64"));
}

TEST_F(UpdaterTest, OnlyHttpsOrLoopbackHttpIsFetchedRedirectsIncluded) {
  const std::string signature = kit_->sign(kPackage);
  // A package behind plain http elsewhere, directly or through a redirect, is never fetched.
  const std::pair<std::string, const char*> packages[] = {
      {R"("http://updates.korvi.test/package")", "not an https URL"},
      {'"' + server_.origin() + "/away\"", "Download request failed: the address http://updates.korvi.test is not https"},
      {'"' + server_.origin() + "/loop\"", "Download request failed: Maximum (10) redirects followed"},
  };
  auto u = updater(kit_->pubkey());
  ASSERT_TRUE(u);
  for (const auto& [url, error] : packages) {
    // The address goes in with its own JSON quotes, which the table entries already carry.
    server_.answer(200, fmt::format(R"({{"version":"1.2.0","url":{},"signature":"{}"}})", url,
                                    platform::base64_encode(signature)));
    auto update = u->check();
    // The refusal may come from the check or from the download, and either is accepted. A package
    // that does arrive becomes "fetched", and a check that offers nothing leaves the text empty;
    // neither matches an expected error.
    std::string failure = !update ? update.error() : std::string();
    if (update && *update) {
      auto package = u->download(**update);
      failure = package ? std::string("fetched") : package.error();
    }
    EXPECT_THAT(failure, HasSubstr(error)) << url;
  }

  // Once on https, a redirect back to plain http is refused even to a loopback host.
  struct Redirecting final : platform::http::Client {
    std::vector<std::string> sent;
    std::expected<platform::http::Response, platform::http::Error> send(const platform::http::Request& request) override {
      // Recorded before answering, so a redirect that was followed would show up as a second
      // entry.
      sent.push_back(request.url);
      platform::http::Response response;
      response.status = 302;
      // Plain http to a loopback host is allowed as a starting address, so a refusal here can only
      // be due to the step down from https.
      response.headers.push_back({"Location", "http://127.0.0.1:1/package", false});
      return response;
    }
  };
  auto redirecting = std::make_shared<Redirecting>();
  auto fake_settings = options(kit_->pubkey());
  fake_settings.client = redirecting;
  auto secure = make_updater_service(fake_settings)->updater();
  ASSERT_TRUE(secure) << secure.error();
  // Filled in by hand because the check is skipped: the fake client answers any request with a
  // redirect and could not supply a document.
  Update update;
  update.version = "1.2.0";
  update.download_url = "https://updates.korvi.test/package";
  update.signature = signature;
  auto package = (*secure)->download(update);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error(), "Download request failed: a redirect from https to plain http (http://127.0.0.1:1) is refused");
  EXPECT_EQ(redirecting->sent, std::vector<std::string>{"https://updates.korvi.test/package"});

  // An endpoint of plain http elsewhere is refused before anything is sent, and the attempt says so.
  auto settings = options(kit_->pubkey());
  settings.endpoints = {"http://updates.korvi.test/downloads/desktop-update-{{target}}.json"};
  shell::AppBuilder builder;
  builder.service(make_updater_service(settings));
  // Building the application succeeds with this endpoint; the refusal comes from the attempt
  // itself.
  auto app = shell::fake::FakeShell::build(std::move(builder));
  ASSERT_TRUE(app) << app.error();
  auto attempt = updates::check_and_install_update(**app);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(),
            "update check failed: the address http://updates.korvi.test is not https (plain http only for a loopback "
            "host)");
  EXPECT_EQ(read_text(exe_), "old program");
}

// One attempt through the application, as the update thread makes it.
TEST_F(UpdaterTest, AnAttemptLogsAndInstallsTheUpdate) {
  shell::AppBuilder builder;
  builder.service(make_updater_service(options(kit_->pubkey())));
  auto app = shell::fake::FakeShell::build(std::move(builder));
  ASSERT_TRUE(app) << app.error();

  server_.answer(204);
  // False means that the attempt worked but installed nothing.
  auto none = updates::check_and_install_update(**app);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(read_text(exe_), "old program");

  server_.answer(200, document("1.2.0", "/package", kit_->sign(kPackage)));
  ::testing::internal::CaptureStderr();
  auto installed = updates::check_and_install_update(**app);
  // Ends the capture before the assertions, since a failing ASSERT would otherwise leave stderr
  // redirected for the tests that follow.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(*installed);
  // Compared whole, so any other output on stderr during the attempt fails the test too.
  EXPECT_EQ(log, "[updates] installing 1.2.0 (running 1.1.3)\n");
  EXPECT_EQ(read_text(exe_), kPackage);
}

}  // namespace
}  // namespace shell::updater

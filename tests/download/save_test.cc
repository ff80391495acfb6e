// Saving files from the page: save_downloaded_bytes and office_download, against a loopback server
// for the export, through the dispatcher as the page calls them.
#include "download/save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "shell/async.h"
#include "support/command_shell.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;


// Every name in the folder, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  // Directory order is unspecified, so callers compare the result without regard to order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class SaveTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::CommandShell app;
  fs::path downloads = home.downloads();

  void SetUp() override { fs::create_directories(downloads); }
};

// The doubled backslash is a JSON escape for one, so the name received is "../a/b\report.pdf" and
// its last component is "report.pdf". Bytes 104 and 105 spell "hi". An empty byte list is a valid
// save: it creates an empty file, here under the next free name.
TEST_F(SaveTest, SavesUnderTheLastComponentAndTheNextFreeName) {
  EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":"../a/b\\report.pdf","bytes":[104,105]})"), "ok null");
  EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":"report.pdf","bytes":[]})"), "ok null");
  EXPECT_EQ(test_support::read_text(downloads / "report.pdf"), "hi");
  EXPECT_EQ(test_support::read_text(downloads / "report (1).pdf"), "");
  EXPECT_THAT(app.opener->opened(),
              ElementsAre((downloads / "report.pdf").string(), (downloads / "report (1).pdf").string()));
}

// The desktop's download folder (often localised) is the Downloads folder, unless it names the home
// folder itself, which is how the settings say "none"; a missing folder is not made.
TEST_F(SaveTest, SavesIntoTheDownloadFolderTheDesktopNames) {
  struct Case {
    std::optional<fs::path> named;
    fs::path folder;
  };
  const fs::path localised = home.path() / "Hämtningar";
  const Case cases[] = {
      {localised, localised},
      {std::nullopt, downloads},
      {home.path(), downloads},
      {home.path() / "", downloads},
      {home.path() / "." / "", downloads},
      {fs::path("Hämtningar"), downloads},
  };
  fs::create_directories(localised);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("(none)"));
    app.shell->set_user_download_dir(c.named);
    EXPECT_EQ(app.shell->download_dir(), c.folder);
    EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":"report.pdf","bytes":[104,105]})"), "ok null");
    EXPECT_EQ(test_support::read_text(c.folder / "report.pdf"), "hi");
    fs::remove(c.folder / "report.pdf");
  }
  fs::remove(localised);
  app.shell->set_user_download_dir(localised);
  EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":"report.pdf","bytes":[1]})"),
            "error No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(localised));
}

TEST_F(SaveTest, HostileNamesAreSavedAndCheckedAsOneName) {
  struct Case {
    std::string_view filename;  // as JSON text
    std::string_view saved;
    bool opened;                // with its default application, else revealed
  };
  const Case cases[] = {
      {R"(\u0000.pdf)", "_.pdf", true},
      {R"(run.jar\u0000.pdf)", "run.jar_.pdf", true},
      {R"(launch.desktop\u0000.txt)", "launch.desktop_.txt", true},
      {R"(tool\u0000)", "tool_", false},
      {R"(\u0000)", "_", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":")" + std::string(c.filename) + R"(","bytes":[1]})"),
              "ok null")
        << c.filename;
    EXPECT_EQ(test_support::read_text(downloads / c.saved), "\x01") << c.saved;
  }
  EXPECT_THAT(names_in(downloads), UnorderedElementsAre("_.pdf", "run.jar_.pdf", "launch.desktop_.txt", "tool_", "_"));
  EXPECT_THAT(app.opener->opened(),
              ElementsAre((downloads / "_.pdf").string(), (downloads / "run.jar_.pdf").string(),
                          (downloads / "launch.desktop_.txt").string()));
  EXPECT_EQ(app.opener->revealed().size(), 2u);
}

// A name that only just fits is saved again under a numbered name that fits too: the stem gives
// way, by whole characters, and the extension and the number stay.
TEST_F(SaveTest, ALongNameSavesAgainUnderANumberedNameThatFits) {
  auto repeated = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string second;
  };
  const Case cases[] = {
      {repeated("a", 251) + ".pdf", repeated("a", 247) + " (1).pdf"},
      {repeated("b", 255), repeated("b", 251) + " (1)"},
      {repeated("é", 125) + ".pdf", repeated("é", 123) + " (1).pdf"},
      {repeated("€", 83) + ".txt", repeated("€", 82) + " (1).txt"},
      {repeated("€", 85), repeated("€", 83) + " (1)"},
      {repeated("😀", 62) + ".txt", repeated("😀", 61) + " (1).txt"},
      {"." + repeated("c", 254), "." + repeated("c", 250) + " (1)"},
      // What follows the last dot is too long to keep beside a number: the whole name gives way.
      {"d." + repeated("e", 253), "d." + repeated("e", 249) + " (1)"},
      {"fg." + repeated("h", 252), "fg." + repeated("h", 248) + " (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.name.size(), 255u);
    const std::string call = R"({"filename":")" + c.name + R"(","bytes":[1]})";
    EXPECT_EQ(app.call("save_downloaded_bytes", call), "ok null");
    EXPECT_EQ(app.call("save_downloaded_bytes", call), "ok null");
    EXPECT_EQ(test_support::read_text(downloads / c.name), "\x01");
    EXPECT_EQ(test_support::read_text(downloads / c.second), "\x01");
  }
}

// The link's target exists, so a plain open for writing would replace "keep". The link counts as a
// taken name instead, and the byte lands in "notes (1).txt".
TEST_F(SaveTest, NeverWritesThroughAPlantedLink) {
  const fs::path victim = home.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, downloads / "notes.txt");
  EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":"notes.txt","bytes":[1]})"), "ok null");
  EXPECT_EQ(test_support::read_text(victim), "keep");
  EXPECT_EQ(test_support::read_text(downloads / "notes (1).txt"), "\x01");
}

// 256 is one more than a byte can hold. Arguments are converted before the command runs, so even
// the valid first byte leaves no file behind.
TEST_F(SaveTest, BadBytesAreTheDispatchersAndWriteNothing) {
  EXPECT_EQ(app.call("save_downloaded_bytes", R"({"filename":"x.bin","bytes":[1,256]})"),
            "error invalid args `bytes` for command `save_downloaded_bytes`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(app.call("save_downloaded_bytes", R"({"bytes":[1]})"),
            "error invalid args `filename` for command `save_downloaded_bytes`: command save_downloaded_bytes missing "
            "required key filename");
  EXPECT_THAT(names_in(downloads), IsEmpty());
}

TEST_F(SaveTest, UnwritableDownloadsAnswersTheSystemText) {
  // Opens the home folder to other users, so the refusals below come from the Downloads folder
  // itself and not from a folder above it.
  fs::permissions(home.path(), fs::perms::all);
  shell::App& shell = *app.shell;
  auto save_as_nobody = [&] {
    // Permission bits do not stop root, so the save runs without privileges; otherwise it could
    // succeed when the tests run as root.
    return test_support::run_unprivileged([&] {
      std::vector<std::uint8_t> bytes{1};
      auto saved = save_downloaded_bytes(shell, "x.txt", bytes);
      return saved ? std::string("saved") : saved.error();
    });
  };
  // Others may list and search the folder but not write to it, so a free name is found and
  // creating the file is what fails. The second round removes search permission too, which makes
  // the name lookup fail first.
  fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  EXPECT_EQ(save_as_nobody(), "Permission denied (os error 13)");
  // A folder that cannot even be searched: no name can be looked at, and none is tried forever.
  fs::permissions(downloads, fs::perms::owner_all);
  EXPECT_EQ(save_as_nobody(), "Permission denied (os error 13)");
  EXPECT_THAT(app.opener->opened(), IsEmpty());
}

TEST(OfficeDownloadTest, OfficeTest) {
  struct Case {
    std::string_view url;
    bool office;
  };
  // The path must hold both "/cool/" and "/download/", in either order, and the two may share a
  // slash as in "/cool/download/x". Letter case is ignored in the scheme but counts in the path.
  // Text in the query or fragment does not count.
  const Case cases[] = {
      {"https://docs.test/cool/abc/download/x.docx", true},
      {"HTTP://docs.test/download/x/cool/y", true},
      {"https://docs.test/cool/download/x", true},
      {"https://docs.test/cool/x", false},
      {"https://docs.test/x?/cool/download/", false},
      {"https://docs.test/x#/cool/download/", false},
      {"ftp://docs.test/cool/download/x", false},
      {"https://docs.test/Cool/Download/x", false},
  };
  for (const Case& c : cases) {
    auto url = platform::url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(is_office_download(*url), c.office) << c.url;
  }
  // Statuses from the 400s read as client errors and those from the 500s as server errors. 399 and
  // 600 lie just outside that span and give no error.
  EXPECT_EQ(status_error(404, "http://h/x").value(), "HTTP status client error (404 Not Found) for url (http://h/x)");
  EXPECT_EQ(status_error(503, "http://h/x").value(),
            "HTTP status server error (503 Service Unavailable) for url (http://h/x)");
  EXPECT_EQ(status_error(399, "http://h/x"), std::nullopt);
  EXPECT_EQ(status_error(600, "http://h/x"), std::nullopt);
}

TEST(OfficeDownloadTest, ClientHasNoTimeLimitOnTheConnection) {
  const platform::http::ClientSettings settings = office_client_settings();
  // libcurl takes zero for its own five-minute connect limit, so "none" must be a longer one, and
  // one that it accepts (an int of milliseconds).
  EXPECT_GT(settings.connect_timeout, std::chrono::minutes(5));
  EXPECT_LE(settings.connect_timeout.count(), std::numeric_limits<int>::max());
  EXPECT_EQ(settings.user_agent, "");
  // A transfer that moves has no limit, but a connection that has received nothing for five
  // minutes is given up.
  EXPECT_EQ(settings.stall_timeout, std::chrono::minutes(5));
}

// The export server: "/cool/x/download/{name}" answers with its route's behaviour.
class ExportServer {
 public:
  ExportServer() {
    server_.Get("/cool/x/download/report.docx", [](const httplib::Request& req, httplib::Response& res) {
      // Nothing of the page's reaches the export.
      res.set_content(req.has_header("Cookie") || req.has_header("Authorization") ? "leaked" : "the export",
                      "application/octet-stream");
    });
    server_.Get("/cool/x/download/big.docx", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 << 20, 'b'), "application/octet-stream");
    });
    server_.Get("/cool/x/download/missing.docx", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such export", "text/plain");
    });
    server_.Get("/cool/x/download/broken.docx", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
    });
    server_.Get("/cool/x/download/empty.docx", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    });
    server_.Get("/cool/x/download/moved.docx", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/files/final.docx", 302);
    });
    server_.Get("/files/final.docx", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("after the redirect", "application/octet-stream");
    });
    server_.Get("/cool/x/download/to-file.docx", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    server_.Get("/cool/x/download/loop.docx", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/cool/x/download/loop.docx", 302);
    });
    // Takes the request and then says nothing, until the server goes.
    server_.Get("/cool/x/download/silent.docx", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closing_; });
      res.set_content("too late", "application/octet-stream");
    });
    // Counted while it is served, and kept until release_held() or the server goes.
    server_.Get("/cool/x/download/held.docx", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++held_;
      most_held_ = std::max(most_held_, held_);
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closing_ || released_; });
      --held_;
      res.set_content("held", "application/octet-stream");
    });
    // Enough threads that the server never limits how many requests are served at once.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~ExportServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/cool/x/download/" + std::string(name);
  }

  // Waits up to 20 seconds until at least `n` requests for held.docx are being served.
  bool wait_held(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= n; });
  }
  int most_held() {
    std::lock_guard lock(mu_);
    return most_held_;
  }
  void release_held() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;   // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
  int held_ = 0;           // Guarded by mu_.
  int most_held_ = 0;      // Guarded by mu_.
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The server belongs to the derived class, so it starts after the shell and temporary home exist
// and is shut down before either is destroyed.
class OfficeDownloadCallTest : public SaveTest {
 protected:
  ExportServer server;

  std::string office(std::string_view url, std::string_view filename) {
    // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    return app.call("office_download",
                    R"({"url":")" + std::string(url) + R"(","filename":")" + std::string(filename) + R"("})");
  }
};

TEST_F(OfficeDownloadCallTest, SavesTheExportAndPresentsIt) {
  EXPECT_EQ(office(server.url("report.docx"), "Quarter/report.docx"), "ok null");
  EXPECT_EQ(test_support::read_text(downloads / "report.docx"), "the export");
  // The redirect ends at "final.docx", but the saved name comes from the filename argument.
  // "report.docx" is already there from the first call, so this becomes "report (1).docx".
  EXPECT_EQ(office(server.url("moved.docx"), "report.docx"), "ok null");
  EXPECT_EQ(test_support::read_text(downloads / "report (1).docx"), "after the redirect");
  EXPECT_EQ(office(server.url("empty.docx"), "empty.docx"), "ok null");
  EXPECT_EQ(test_support::read_text(downloads / "empty.docx"), "");
  EXPECT_EQ(office(server.url("big.docx"), "big.docx"), "ok null");
  EXPECT_EQ(fs::file_size(downloads / "big.docx"), 3u << 20);
  // The exact set of names also shows that no temporary file stays behind after a successful save.
  EXPECT_THAT(names_in(downloads), UnorderedElementsAre("report.docx", "report (1).docx", "empty.docx", "big.docx"));
  EXPECT_EQ(app.opener->opened().size(), 4u);
}

// A Downloads folder on a file system whose renames take no flags (an NFS or CIFS home folder),
// with or without hard links: the export still gets its name, and never an existing file's.
TEST_F(OfficeDownloadCallTest, SavesWhereRenamesTakeNoFlags) {
  for (const bool refuse_links : {false, true}) {
    SCOPED_TRACE(refuse_links ? "no hard links" : "hard links");
    platform::simulate_rename_without_flags(true, refuse_links);
    std::ofstream(downloads / "report.docx") << "already here";
    EXPECT_EQ(office(server.url("report.docx"), "report.docx"), "ok null");
    EXPECT_EQ(office(server.url("moved.docx"), "report.docx"), "ok null");
    EXPECT_EQ(test_support::read_text(downloads / "report.docx"), "already here");
    EXPECT_EQ(test_support::read_text(downloads / "report (1).docx"), "the export");
    EXPECT_EQ(test_support::read_text(downloads / "report (2).docx"), "after the redirect");
    EXPECT_THAT(names_in(downloads), UnorderedElementsAre("report.docx", "report (1).docx", "report (2).docx"));
    EXPECT_EQ(platform::rename_flag_calls(), 1u);
    platform::simulate_rename_without_flags(false, false);
    for (const auto& name : names_in(downloads)) fs::remove(downloads / name);
  }
}

// The cases fail at different stages: parsing the URL, the office check, the server's status, the
// redirect limit and the connection. None may leave a file, not even a hidden partial one, or open
// anything.
TEST_F(OfficeDownloadCallTest, FailuresLeaveNoFile) {
  struct Case {
    std::string url;
    std::string answer;
  };
  const Case cases[] = {
      {"not a url", "error relative URL without a base"},
      {"https://docs.test/cool/only", "error not an office download"},
      {"ftp://docs.test/cool/download/x", "error not an office download"},
      {server.url("missing.docx"),
       "error HTTP status client error (404 Not Found) for url (" + server.url("missing.docx") + ")"},
      {server.url("broken.docx"),
       "error HTTP status server error (500 Internal Server Error) for url (" + server.url("broken.docx") + ")"},
      {server.url("loop.docx"), "error Maximum (10) redirects followed"},
      {"http://127.0.0.1:1/cool/x/download/x", ""},
  };
  for (const Case& c : cases) {
    const std::string answer = office(c.url, "x.docx");
    // The text for a failed connection is not pinned; an empty expected answer means only the
    // "error " prefix is checked.
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with("error ")) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // A redirect to another scheme is refused by the client itself.
  EXPECT_EQ(office(server.url("to-file.docx"), "x.docx"), R"(error Protocol "file" not supported or disabled in libcurl)");
  EXPECT_THAT(names_in(downloads), IsEmpty());
  EXPECT_THAT(app.opener->opened(), IsEmpty());
}

TEST_F(OfficeDownloadCallTest, ASilentServerIsGivenUpWithTheClientsMessageAndLeavesNoFile) {
  // The office client's settings with a stall limit short enough for a test.
  platform::http::ClientSettings settings = office_client_settings();
  settings.stall_timeout = std::chrono::seconds(1);
  auto client = platform::http::make_curl_http_client(settings);
  auto saved = office_download(*app.shell, server.url("silent.docx"), "silent.docx", *client);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), ::testing::StartsWith("Operation too slow"));
  EXPECT_THAT(names_in(downloads), IsEmpty());
  EXPECT_THAT(app.opener->opened(), IsEmpty());
}

TEST_F(OfficeDownloadCallTest, AnHttpsServerThatNeverAnswersTheHandshakeIsGivenUpAndLeavesNoFile) {
  // A listening socket nobody accepts from: the system completes the connection, and not one byte
  // of the handshake ever comes back.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cool/x/download/silent.docx";

  platform::http::ClientSettings settings = office_client_settings();
  settings.stall_timeout = std::chrono::seconds(1);
  auto client = platform::http::make_curl_http_client(settings);
  auto saving = std::async(std::launch::async, [&] { return office_download(*app.shell, url, "silent.docx", *client); });
  const bool ended = saving.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  listener.reset();  // resets the connection, so that a download still waiting ends now
  ASSERT_TRUE(ended) << "still waiting for the handshake after 30 seconds";
  auto saved = saving.get();
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), ::testing::ContainsRegex("time(out|d out)"));  // the client's own text
  EXPECT_THAT(names_in(downloads), IsEmpty());
  EXPECT_THAT(app.opener->opened(), IsEmpty());
}

// Exports from a server that holds them run four at a time; the rest wait their turn without
// taking the run time's workers, which stay free for everything else.
TEST_F(OfficeDownloadCallTest, ExportsRunFourAtOnceAndLeaveTheRunTimeToTheRest) {
  constexpr int kExports = 16;
  for (int i = 0; i < kExports; ++i) {
    app.shell->invoke("office_download", R"({"url":")" + server.url("held.docx") + R"(","filename":"held.docx"})", {},
                      std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(server.wait_held(4));
  auto ran = std::make_shared<std::promise<void>>();
  shell::async::spawn([ran] { ran->set_value(); });
  EXPECT_TRUE(ran->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      << "a task waited behind the exports";
  EXPECT_EQ(server.most_held(), 4);

  server.release_held();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.opener->opened().size() < kExports && std::chrono::steady_clock::now() < deadline) {
    app.shell->drain();
    std::this_thread::yield();
  }
  EXPECT_EQ(app.opener->opened().size(), static_cast<std::size_t>(kExports));
  EXPECT_EQ(names_in(downloads).size(), static_cast<std::size_t>(kExports));
  EXPECT_EQ(server.most_held(), 4);
}

TEST_F(OfficeDownloadCallTest, HostileNameIsSavedUnderItsSafeName) {
  EXPECT_EQ(office(server.url("report.docx"), R"(run.jar\u0000.docx)"), "ok null");
  EXPECT_EQ(test_support::read_text(downloads / "run.jar_.docx"), "the export");
  EXPECT_THAT(names_in(downloads), ElementsAre("run.jar_.docx"));
}

TEST_F(OfficeDownloadCallTest, AnswersAfterTheDispatcherReturned) {
  // Calls the shell directly, so the answer holds the bare JSON value "null", where app.call shows
  // "ok null".
  auto call_answer = app.shell->invoke("office_download",
                                       R"({"url":")" + server.url("report.docx") + R"(","filename":"r.docx"})",
                                       {}, std::chrono::seconds(20));
  ASSERT_TRUE(call_answer.has_value());
  EXPECT_EQ(call_answer->json, "null");
  // The filename is missing as well, but the answer names the url, so that argument is checked
  // first.
  EXPECT_EQ(app.call("office_download", R"({"url":5})"),
            "error invalid args `url` for command `office_download`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace download

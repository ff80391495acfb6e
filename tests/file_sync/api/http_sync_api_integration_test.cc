// HttpSyncApi over libcurl against the fake documents-sync service on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "file_sync/api/http_sync_api.h"
#include "platform/crypto.h"
#include "support/fake_sync_service.h"

namespace file_sync {
namespace {

using test_support::Fault;
using test_support::FaultMatch;
using test_support::FakeSyncService;
using test_support::RecordedCall;
using namespace std::chrono_literals;

// Prefix for paths given to the fake's fault matching, where "tree" becomes
// "/api/documents-sync/v1/tree". Expectations on recorded calls use the short form without it,
// such as "GET tree".
constexpr std::string_view kApi = "/api/documents-sync/v1/";

std::string api_path(std::string_view rest) { return std::string(kApi) + std::string(rest); }

// The identity an upload of `path` is told to expect: that of the file there now.
LocalFileIdentity identity_of(const std::filesystem::path& path) {
  // The word struct is needed here: the function stat has the same name and would otherwise hide
  // the type.
  struct stat st {};
  // lstat describes a link itself and not its target, so a link and the file it points to give
  // different identities. A path that cannot be examined gives a default identity instead of
  // failing the test here.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The real client, with the time-outs it was asked for recorded and, when `cap` is set, cut short
// so that a stalled answer ends a test quickly.
class TimeoutRecordingClient final : public platform::http::Client {
 public:
  // Takes the settings file sync itself supplies, so that header and error checks run against the
  // same kind of client, not one configured for the tests.
  TimeoutRecordingClient() : inner_(platform::http::make_curl_http_client(sync_http_settings())) {}

  std::expected<platform::http::Response, platform::http::Error> send(
      const platform::http::Request& request) override {
    {
      // Only the bookkeeping is under the lock. Held across the send as well, it would let just
      // one request run at a time and take the concurrency out of ConcurrentUploadsShareOneClient.
      std::lock_guard lock(mu_);
      timeouts_.push_back(request.timeout);
    }
    // Zero stands for "no cap", and the request then goes through unchanged.
    if (cap_ == std::chrono::milliseconds::zero()) return inner_->send(request);
    // The request is const, so a copy takes the shorter time-out. With a cap of 300 ms, a tree
    // fetch asking for 60 s is sent with 300 ms, while timeouts_ still holds the 60 s that was
    // asked for.
    platform::http::Request shorter = request;
    shorter.timeout = std::min(request.timeout, cap_);
    return inner_->send(shorter);
  }

  // Returns a copy made under the lock. The list covers the client's whole life: clearing the
  // service's recorded calls does not shorten it.
  std::vector<std::chrono::milliseconds> timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
  }
  // Unlike timeouts_, cap_ is not guarded by mu_, so set it only while no request is running.
  void set_cap(std::chrono::milliseconds cap) { cap_ = cap; }

 private:
  std::shared_ptr<platform::http::Client> inner_;
  std::chrono::milliseconds cap_{0};
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

class StringSink final : public ByteSink {
 public:
  std::expected<void, platform::Error> write(std::string_view bytes) override {
    // A chunk is taken whole or not at all, so data never grows past fail_after; reaching it
    // exactly is allowed. With fail_after at 4, a first chunk of 10 bytes fails and leaves data
    // empty, while one of 4 bytes is kept.
    if (fail_after && data.size() + bytes.size() > *fail_after) {
      return std::unexpected(platform::make_error(platform::ErrorKind::kNoSpace, "No space left on device"));
    }
    data.append(bytes);
    return {};
  }
  std::string data;
  std::optional<size_t> fail_after;
};

// Each test gets its own service, clock, client and directory, so ids, recorded calls and slept
// time start afresh. Tests arrange items and faults on service_, act through api_, then read back
// what the service, the client and the clock saw.
class HttpSyncApiTest : public testing::Test {
 protected:
  HttpSyncApiTest()
      : client_(std::make_shared<TimeoutRecordingClient>()),
        api_(service_.api_base(), service_.token(), client_, clock_) {}

  // The stream is a temporary and closes at the end of its statement, so the content is on disk
  // before the path is returned. Writing the same name again replaces the content. dir_ is set in
  // SetUp, so this cannot be used from the constructor.
  std::filesystem::path write_temp(std::string_view name, std::string_view content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Keeps the order in which the requests arrived. The API side is checked through
  // service_.api_calls() instead.
  std::vector<RecordedCall> storage_calls() const {
    std::vector<RecordedCall> out;
    for (auto& c : service_.calls()) {
      if (c.storage) out.push_back(c);
    }
    return out;
  }

  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvi-api-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a directory of
    // this very name. Its files would disturb cases that need a path to be absent or create a link
    // or FIFO there.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Members are built in the order declared here, whatever the initializer list says. api_ is
  // built from the service's address, the client and the clock, so it has to stay below all three;
  // it is also destroyed before them.
  FakeSyncService service_;
  platform::FakeClock clock_;
  std::shared_ptr<TimeoutRecordingClient> client_;
  HttpSyncApi api_;
  std::filesystem::path dir_;
};

TEST_F(HttpSyncApiTest, TreeRequestFormAndStampRule) {
  struct Case {
    std::optional<std::string> stamp;
    std::string target;
  };
  // A stamp of plain letters and digits is sent, and an empty one is sent as an empty value, which
  // is not the same as having none. A dash, a space or a non-ASCII letter drops the whole
  // parameter, so the full tree is asked for instead of the stamp being escaped.
  const Case cases[] = {
      {std::nullopt, "GET tree"},      {"abc123XYZ", "GET tree?stamp=abc123XYZ"},
      {"", "GET tree?stamp="},         {"a-b", "GET tree"},
      {"a b", "GET tree"},             {"caf\xc3\xa9", "GET tree"},
  };
  for (const Case& c : cases) {
    service_.clear_calls();
    ASSERT_TRUE(api_.fetch_tree(c.stamp).has_value());
    // Comparing the whole list also shows that exactly one request was made.
    EXPECT_EQ(service_.api_calls(), std::vector<std::string>{c.target}) << c.stamp.value_or("(none)");
  }
  // The calls are cleared before each case, so this is the request of the last one, whose stamp
  // was dropped. The headers do not depend on the stamp.
  const RecordedCall call = service_.calls().back();
  EXPECT_EQ(call.header("Authorization"), "Bearer " + service_.token());
  EXPECT_EQ(call.header("Accept"), "application/json");
  EXPECT_EQ(call.header("User-Agent"), "KorviDesktop/1.0.0 (file sync)");
  EXPECT_EQ(client_->timeouts().back(), 60s);
}

TEST_F(HttpSyncApiTest, TreeAnswerAndUnchangedSince) {
  const int64_t docs = service_.add_folder("Docs");
  service_.add_file("a.txt", "hello", docs, "2024-01-02T03:04:05Z");
  auto tree = api_.fetch_tree(std::nullopt);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->stamp, service_.stamp());
  EXPECT_FALSE(tree->unchanged);
  ASSERT_EQ(tree->folders.size(), 1u);
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(tree->files[0].folder_id, docs);
  EXPECT_EQ(tree->files[0].sha256, platform::sha256_hex("hello"));
  EXPECT_EQ(tree->files[0].modified_at, "2024-01-02T03:04:05Z");
  // The api object remembers the as_of of the last tree it read; later folder deletions send it
  // along.
  EXPECT_EQ(api_.unchanged_since(), service_.as_of());

  // Nothing changed in between, so the stamp just received is still current and the service
  // answers "unchanged" instead of listing the items.
  auto again = api_.fetch_tree(tree->stamp);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->unchanged);

  // A failed fetch leaves unchanged_since alone; a tree without as_of clears it.
  service_.add_fault({.path = api_path("tree")}, Fault::answer(500));
  EXPECT_FALSE(api_.fetch_tree(std::nullopt).has_value());
  EXPECT_EQ(api_.unchanged_since(), service_.as_of());
  // From here the fake leaves as_of out of its trees. Keeping the earlier value would tie a
  // deletion to a tree older than the one last read.
  service_.set_send_as_of(false);
  ASSERT_TRUE(api_.fetch_tree(std::nullopt).has_value());
  EXPECT_EQ(api_.unchanged_since(), std::nullopt);
  service_.clear_calls();
  // With no as_of known, the deletion carries no unchanged_since parameter at all, where
  // ItemOperationRequestForms sees one.
  ASSERT_TRUE(api_.delete_folder(docs).has_value());
  EXPECT_EQ(service_.api_calls(), std::vector<std::string>{fmt::format("DELETE folders/{}", docs)});
}

TEST_F(HttpSyncApiTest, ItemOperationRequestForms) {
  const int64_t docs = service_.add_folder("Docs");
  const int64_t file = service_.add_file("a.txt", "x", docs);
  const int64_t other = service_.add_folder("Other");
  const int64_t untouched = service_.add_folder("Untouched");
  // Needed before the cases: the folder deletion takes its unchanged_since from this tree. Without
  // the fetch the last target would have no parameter.
  ASSERT_TRUE(api_.fetch_tree(std::nullopt).has_value());
  const int64_t as_of = service_.as_of();

  struct Case {
    std::function<bool()> call;
    std::string target;
    std::string body;
  };
  // The order matters, as the cases share one service: the file is renamed at the top level, moved
  // into `other`, and only then deleted. Its version is still 1 by then, because renames and moves
  // do not raise it. The folder deleted last is one that no earlier case changes or fills. Bodies
  // are compared as text, so key order counts, and the top level is written as an explicit null.
  const Case cases[] = {
      {[&] { return api_.create_folder("New", std::nullopt).has_value(); }, "POST folders",
       R"({"name":"New","parent_id":null})"},
      {[&] { return api_.create_folder("Sub", docs).has_value(); }, "POST folders",
       fmt::format(R"({{"name":"Sub","parent_id":{}}})", docs)},
      {[&] { return api_.patch_folder(other, "Top", std::nullopt).has_value(); }, fmt::format("PATCH folders/{}", other),
       R"({"name":"Top","parent_id":null})"},
      {[&] { return api_.patch_file(file, "b.txt", std::nullopt).has_value(); }, fmt::format("PATCH files/{}", file),
       R"({"folder_id":null,"name":"b.txt"})"},
      {[&] { return api_.patch_file(file, "c.txt", other).has_value(); }, fmt::format("PATCH files/{}", file),
       fmt::format(R"({{"folder_id":{},"name":"c.txt"}})", other)},
      {[&] { return api_.delete_file(file, 1).has_value(); }, fmt::format("DELETE files/{}?version=1", file), ""},
      {[&] { return api_.delete_folder(untouched).has_value(); },
       fmt::format("DELETE folders/{}?unchanged_since={}", untouched, as_of), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    service_.clear_calls();
    EXPECT_TRUE(c.call());
    auto calls = service_.calls();
    // Stops the test here if nothing was sent, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method + " " + calls[0].api_target(), c.target);
    EXPECT_EQ(calls[0].body, c.body);
    // A request without a body must not announce a content type.
    EXPECT_EQ(calls[0].header("Content-Type"), c.body.empty() ? std::nullopt : std::optional("application/json"));
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + service_.token());
  }
  // The forms above could all be right with no effect; this checks that the deletion reached the
  // item. The fake keeps a deleted file's record and marks it.
  EXPECT_EQ(service_.file(file)->deleted, true);
}

TEST_F(HttpSyncApiTest, ItemAnswersAreRead) {
  auto folder = api_.create_folder("Docs", std::nullopt);
  ASSERT_TRUE(folder.has_value());
  // The service picks the id, so it is taken from the answer itself and only the parent and the
  // name are really compared.
  EXPECT_EQ(*folder, (RemoteFolder{folder->id, std::nullopt, "Docs"}));
  const int64_t file = service_.add_file("a.txt", "abc");
  auto moved = api_.patch_file(file, "b.txt", folder->id);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(moved->folder_id, folder->id);
  EXPECT_EQ(moved->size, 3u);

  // A refused deletion carries the service's current record.
  auto refused = api_.delete_file(file, 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_code(refused.error()), "changed");
  auto current = read_remote_file_value(refused.error());
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->version, 1);

  // Deletions count any 2xx or 3xx as done, without reading the body.
  service_.add_fault({.method = "DELETE"}, Fault::answer(302));
  EXPECT_TRUE(api_.delete_file(file, 1).has_value());
  service_.add_fault({.method = "DELETE"}, Fault::content("<html>"));
  EXPECT_TRUE(api_.delete_folder(folder->id).has_value());
  service_.add_fault({.method = "DELETE"}, Fault::cut_body("<html>", 100));
  EXPECT_TRUE(api_.delete_folder(folder->id).has_value());
}

TEST_F(HttpSyncApiTest, AnswersMapToErrors) {
  struct Case {
    Fault fault;
    std::string code;
    std::string message_part;
    // Empty where no status is checked, as for failures that never produced a usable answer.
    std::optional<std::uint16_t> status;
  };
  // The status picks the code first; an "error" and a "message" in the body refine it if they can
  // be read. A 413 with a code but no message keeps "too_large" and gets the general text, and an
  // "error" that is a number counts as none. The 200 in the later cases goes with any answer that
  // cannot be read as a tree, even the redirect. That redirect points to a port where following it
  // would give "offline", so "server" shows it was not followed.
  const Case cases[] = {
      {Fault::answer(401), "revoked", "This computer was removed.", std::nullopt},
      {Fault::answer(403), "no_access", "No access to Documents", std::nullopt},
      {Fault::error(404, "not_found", "Gone."), "not_found", "Gone.", 404},
      {Fault::error(409, "changed", "Changed."), "changed", "Changed.", 409},
      {Fault::answer(413, R"({"error":"too_large"})"), "too_large", "Korvi answered 413", 413},
      {Fault::answer(423), "locked", "Korvi answered 423", 423},
      {Fault::error(507, "storage_full", "Full."), "storage_full", "Full.", 507},
      {Fault::answer(500, "<html>oops"), "server", "Korvi answered 500", 500},
      {Fault::answer(503, R"({"error":5})"), "server", "Korvi answered 503", 503},
      {Fault::content("<html></html>", "text/html"), "server", "Unexpected answer from Korvi: ", 200},
      {Fault::content(R"({"unchanged":true})"), "server", "missing field `stamp`", 200},
      {Fault::content(""), "server", "Unexpected answer from Korvi: ", 200},
      {Fault::content(R"({"stamp":"s"}x)"), "server", "Unexpected answer from Korvi: ", 200},
      {Fault::redirect("http://127.0.0.1:1/elsewhere"), "server", "Unexpected answer from Korvi: ", 200},
      {Fault::cut_body(R"({"stamp":)", 100), "offline", "", std::nullopt},
      // An error answer whose body is cut short: the status decides, the body counts as none.
      {Fault::cut_body(R"({"error":"x")", 100, 401), "revoked", "This computer was removed.", std::nullopt},
      {Fault::cut_body(R"({"error":"x","message":"y"})", 100, 500), "server", "Korvi answered 500", 500},
      {Fault::raw("HTTP/1.1 200 OK\r\nContent-Length: nonsense\r\n\r\n{}"), "offline", "", std::nullopt},
      {Fault::raw("garbage\r\n\r\n"), "offline", "", std::nullopt},
      {Fault::close(), "offline", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message_part);
    service_.add_fault({.path = api_path("tree")}, c.fault);
    auto tree = api_.fetch_tree(std::nullopt);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(error_code(tree.error()), c.code);
    // A substring search, so an empty message_part accepts any message. Texts that end in parser
    // detail are matched by their fixed beginning only.
    EXPECT_NE(error_message(tree.error()).find(c.message_part), std::string::npos) << error_message(tree.error());
    if (c.status) {
      // as_api gives null for errors of another kind; the assertion keeps the next line from
      // dereferencing it.
      ASSERT_NE(as_api(tree.error()), nullptr);
      EXPECT_EQ(as_api(tree.error())->status, *c.status);
    }
  }
  // Each case planted one fault, so none left over means that every answer in the table was really
  // used.
  EXPECT_EQ(service_.pending_faults(), 0u);
}

TEST_F(HttpSyncApiTest, TransportFailuresAreOffline) {
  // Nothing listens on the port of a service that is gone.
  std::string gone_base;
  {
    // The inner scope ends the service and closes its port; only the address outlives it.
    FakeSyncService gone;
    gone_base = gone.api_base();
  }
  HttpSyncApi nowhere(gone_base, "t", client_, clock_);
  auto refused = nowhere.fetch_tree(std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_code(refused.error()), "offline");

  // A stalled answer runs into the request's time-out.
  client_->set_cap(300ms);
  service_.add_fault({.path = api_path("tree")}, Fault::stall_for(5s));
  const auto started = std::chrono::steady_clock::now();
  auto stalled = api_.fetch_tree(std::nullopt);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(error_code(stalled.error()), "offline");
  // The limit lies between the 300 ms cap and the 5 s stall: staying under 4 s is possible only if
  // the time-out, not the end of the stall, finished the request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // A token with a control character is refused before anything is sent.
  for (std::string token : {std::string("a\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    service_.clear_calls();
    HttpSyncApi bad(service_.api_base(), token, client_, clock_);
    auto result = bad.fetch_tree(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), "offline");
    // The error code is the same as for a dead connection, so only the empty call list shows that
    // the request was stopped before it left.
    EXPECT_TRUE(service_.calls().empty());
  }
}

TEST_F(HttpSyncApiTest, RetriesOn429AsTheHeaderSays) {
  // Five 429 answers: five sends, four waits, then the last answer as an Api error.
  service_.add_fault({.path = api_path("tree"), .times = 5}, Fault::too_many("2"));
  auto tree = api_.fetch_tree(std::nullopt);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(error_code(tree.error()), "refused");
  EXPECT_EQ(error_message(tree.error()), "Korvi answered 429");
  EXPECT_EQ(as_api(tree.error())->status, 429);
  EXPECT_EQ(service_.calls().size(), 5u);
  // Four waits of 2 s each. The fifth answer is returned at once, without a wait that no further
  // send would follow. The clock is a fake, so none of this takes real time.
  EXPECT_EQ(clock_.slept(), 8s);

  // Two 429 answers and then the tree.
  service_.clear_calls();
  // The header is read leniently: spaces and a plus sign around the 7 are accepted. The next
  // answer has no header, which gives the default wait of 5 s.
  service_.add_fault({.path = api_path("tree")}, Fault::too_many(" +7 "));
  service_.add_fault({.path = api_path("tree")}, Fault::too_many(std::nullopt));
  EXPECT_TRUE(api_.fetch_tree(std::nullopt).has_value());
  EXPECT_EQ(service_.calls().size(), 3u);
  // slept() adds up over the whole test and is not reset by clear_calls(), hence the 8 s from
  // before: 8 + 7 + 5 = 20 s.
  EXPECT_EQ(clock_.slept(), 8s + 7s + 5s);

  // A transport failure after a wait is Offline, not the 429.
  service_.add_fault({.path = api_path("tree")}, Fault::too_many("0"));
  service_.add_fault({.path = api_path("tree")}, Fault::raw("not http\r\n\r\n"));
  auto after_wait = api_.fetch_tree(std::nullopt);
  ASSERT_FALSE(after_wait.has_value());
  EXPECT_EQ(error_code(after_wait.error()), "offline");
  // One second more than the 20 s so far, although the header said 0: a wait is never shorter than
  // 1 s here, so a zero cannot cause a burst of retries.
  EXPECT_EQ(clock_.slept(), 21s);

  // A 429 whose body is cut short is still a 429.
  Fault cut = Fault::cut_body("{", 100, 429);
  cut.headers.emplace_back("Retry-After", "3");
  service_.add_fault({.path = api_path("tree")}, cut);
  EXPECT_TRUE(api_.fetch_tree(std::nullopt).has_value());
  EXPECT_EQ(clock_.slept(), 24s);
}

TEST_F(HttpSyncApiTest, DownloadFollowsOneRedirectWithoutTheToken) {
  const std::string content(100'000, 'z');
  const int64_t id = service_.add_file("big.bin", content);
  StringSink out;
  // The record's sha256 is left empty, so the digest returned can only come from the bytes
  // received.
  auto digest = api_.download(RemoteFile{id, std::nullopt, "big.bin", content.size(), 1, {}, {}}, out);
  ASSERT_TRUE(digest.has_value()) << error_message(digest.error());
  EXPECT_EQ(*digest, platform::sha256_hex(content));
  EXPECT_EQ(out.data, content);
  EXPECT_EQ(service_.api_calls(), std::vector<std::string>{fmt::format("GET files/{}/content?version=1", id)});
  EXPECT_EQ(service_.calls()[0].header("Accept"), "application/json");
  auto storage = storage_calls();
  ASSERT_EQ(storage.size(), 1u);
  // The token belongs to the API alone; the storage request must go out without it, and without
  // the API's Accept header.
  EXPECT_EQ(storage[0].header("Authorization"), std::nullopt);
  EXPECT_NE(storage[0].header("Accept"), "application/json");
  EXPECT_EQ(storage[0].header("User-Agent"), "KorviDesktop/1.0.0 (file sync)");
  // Both requests get the long time-out, the first one too, since the API may answer with the
  // content itself instead of a redirect.
  EXPECT_EQ(client_->timeouts(), (std::vector<std::chrono::milliseconds>{3600s, 3600s}));

  // A redirect whose own body is cut short is followed all the same.
  Fault cut_redirect = Fault::cut_body("moved", 100, 302);
  cut_redirect.headers.emplace_back("Location", service_.storage_base() + fmt::format("/content/{}/1", id));
  service_.add_fault({.path = api_path(fmt::format("files/{}/content", id))}, cut_redirect);
  StringSink followed;
  ASSERT_TRUE(api_.download(RemoteFile{id, std::nullopt, "big.bin", content.size(), 1, {}, {}}, followed).has_value());
  EXPECT_EQ(followed.data, content);

  // Straight from the API, and an empty file.
  service_.set_redirect_downloads(false);
  StringSink direct;
  ASSERT_TRUE(api_.download(RemoteFile{id, std::nullopt, "big.bin", content.size(), 1, {}, {}}, direct).has_value());
  EXPECT_EQ(direct.data, content);
  const int64_t empty = service_.add_file("empty", "");
  StringSink nothing;
  EXPECT_EQ(api_.download(RemoteFile{empty, std::nullopt, "empty", 0, 1, {}, {}}, nothing),
            platform::sha256_hex(""));
}

TEST_F(HttpSyncApiTest, DownloadFailures) {
  const int64_t id = service_.add_file("a.bin", "0123456789");
  const RemoteFile file{id, std::nullopt, "a.bin", 10, 1, {}, {}};
  const std::string content_path = api_path(fmt::format("files/{}/content", id));
  const std::string storage_path = fmt::format("/content/{}/1", id);
  struct Case {
    std::string what;
    // Empty for a case that needs no planted answer because the record itself is what is wrong.
    std::optional<FaultMatch> match;
    Fault fault;
    std::string code;
    std::string message;  // "" = any
    RemoteFile file;
  };
  // The path is matched without the query: the real request also carries ?version=1.
  auto on_api = FaultMatch{.path = content_path};
  auto on_storage = FaultMatch{.path = storage_path};
  // Three groups: redirects that cannot be used, answers from storage, and bodies that do not fit
  // the record's size of 10. The second redirect leads back to a working storage address, so
  // failing with 302 shows that just one hop is taken. A 403 from storage is "refused", not the
  // "no_access" it means from the API, while a 401 is "revoked" from either. In the size 0 case
  // the service sends its 10 real bytes.
  const Case cases[] = {
      {"no location", on_api, Fault::redirect(std::nullopt), "offline", "download link missing", file},
      {"non-ascii location", on_api, Fault::redirect("http://127.0.0.1:1/\xc3\xa9"), "offline",
       "download link missing", file},
      {"relative location", on_api, Fault::redirect("/content/1/1"), "offline", "", file},
      {"file location", on_api, Fault::redirect("file:///etc/passwd"), "offline", "", file},
      {"second redirect", on_storage, Fault::redirect(service_.storage_base() + storage_path), "offline",
       "storage answered 302", file},
      {"storage 401", on_storage, Fault::answer(401), "revoked", "", file},
      {"storage 403", on_storage, Fault::answer(403), "refused", "Korvi answered 403", file},
      {"storage 404", on_storage, Fault::answer(404, "<Error/>"), "not_found", "Korvi answered 404", file},
      {"too many bytes", on_storage, Fault::content(std::string(1 << 20, 'x')), "offline",
       "the download did not arrive complete", file},
      {"too few bytes", on_storage, Fault::content("01234"), "offline", "the download did not arrive complete", file},
      {"body cut short", on_storage, Fault::cut_body("01234", 10), "offline", "", file},
      {"size 0 with a body", std::nullopt, Fault{}, "offline", "the download did not arrive complete",
       RemoteFile{id, std::nullopt, "a.bin", 0, 1, {}, {}}},
      {"api 409", on_api, service_.changed_fault(id), "changed", "The file changed on the service.", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.match) service_.add_fault(*c.match, c.fault);
    StringSink out;
    auto result = api_.download(c.file, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(result.error()), c.message);
    }
    // Holds for failures too: the sink never gets more than the record announced. For the 1 MiB
    // answer to a 10-byte file that means at most 10 bytes.
    EXPECT_LE(out.data.size(), c.file.size);
    // A fault left unused would hit the next case and blame the wrong one.
    EXPECT_EQ(service_.pending_faults(), 0u);
  }

  // A sink that cannot take the bytes is a local failure with the system's text, on either request
  // (the API's own answer, or the storage it redirects to).
  for (const bool redirected : {true, false}) {
    SCOPED_TRACE(redirected ? "from storage" : "from the API");
    service_.set_redirect_downloads(redirected);
    StringSink full;
    // Less than the file's 10 bytes, so the sink is sure to fail on the way.
    full.fail_after = 4;
    auto result = api_.download(file, full);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), "local");
    EXPECT_NE(error_message(result.error()).find("No space left on device"), std::string::npos);
  }
}

TEST_F(HttpSyncApiTest, DownloadRetries429OnBothRequests) {
  const int64_t id = service_.add_file("a.bin", "abc");
  service_.add_fault({.path = api_path(fmt::format("files/{}/content", id))}, Fault::too_many("1"));
  service_.add_fault({.path = fmt::format("/content/{}/1", id)}, Fault::too_many("3"));
  StringSink out;
  // The API request waits 1 s and the storage request 3 s; the retry rule applies to each on its
  // own. The sink must end up with the file alone, nothing from the 429 answers.
  EXPECT_EQ(api_.download(RemoteFile{id, std::nullopt, "a.bin", 3, 1, {}, {}}, out), platform::sha256_hex("abc"));
  EXPECT_EQ(out.data, "abc");
  EXPECT_EQ(clock_.slept(), 4s);
}

TEST_F(HttpSyncApiTest, CreateFileAndNewVersionUploadInTwoSteps) {
  const int64_t docs = service_.add_folder("Docs");
  const auto path = write_temp("a.txt", "hello world");
  // Three requests: announce name and size, PUT the bytes to the target received, then turn the
  // upload token into a file. The folder is named only in the last step, so nothing appears in the
  // tree before the content is complete.
  auto created = api_.create_file(path, "a.txt", 11, std::nullopt, identity_of(path));
  ASSERT_TRUE(created.has_value()) << error_message(created.error());
  EXPECT_EQ(created->sha256, platform::sha256_hex("hello world"));
  EXPECT_EQ(created->file.folder_id, std::nullopt);
  EXPECT_EQ(service_.file(created->file.id)->content, "hello world");
  auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method + " " + calls[0].api_target(), "POST uploads");
  EXPECT_EQ(calls[0].body, R"({"name":"a.txt","size":11})");
  EXPECT_TRUE(calls[1].storage);
  EXPECT_EQ(calls[1].method, "PUT");
  EXPECT_EQ(calls[1].header("Content-Length"), "11");
  EXPECT_EQ(calls[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(calls[2].method + " " + calls[2].api_target(), "POST files");
  EXPECT_EQ(calls[2].body, R"({"folder_id":null,"upload_token":"up1"})");
  // Only the transfer gets the long time-out; the two small API requests keep the usual 60 s.
  EXPECT_EQ(client_->timeouts(), (std::vector<std::chrono::milliseconds>{60s, 3600s, 60s}));

  service_.clear_calls();
  const auto v2 = write_temp("b.txt", "second version, longer");
  // The local file is b.txt while the service is told a.txt: the path and the name are
  // independent. The last step is a PUT on the file's content with the base version, so the
  // service can refuse it if someone else was faster.
  auto next = api_.new_version(v2, "a.txt", 22, created->file.id, 1, identity_of(v2));
  ASSERT_TRUE(next.has_value()) << error_message(next.error());
  EXPECT_EQ(next->file.version, 2);
  EXPECT_EQ(service_.api_calls().back(), fmt::format("PUT files/{}/content", created->file.id));
  EXPECT_EQ(service_.calls().back().body, R"({"base_version":1,"upload_token":"up2"})");

  auto in_folder = api_.create_file(path, "c.txt", 11, docs, identity_of(path));
  ASSERT_TRUE(in_folder.has_value());
  EXPECT_EQ(in_folder->file.folder_id, docs);

  // A stale base version: the service's record comes back in the error.
  auto stale = api_.new_version(v2, "a.txt", 22, created->file.id, 1, identity_of(v2));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(read_remote_file_value(stale.error())->version, 2);
}

TEST_F(HttpSyncApiTest, UploadTokenGoesOnlyUnderTheBase) {
  const auto path = write_temp("a.txt", "abc");
  const std::string api_host_port = service_.api_base().substr(std::string("http://").size());
  const std::string storage_host_port = service_.storage_base().substr(std::string("http://").size());
  struct Case {
    std::string prefix;
    bool token;
  };
  // In the third prefix everything before the "@" is user information, so the request goes to the
  // storage although the text begins like the API base. Comparing the beginnings of the strings
  // would send the token there; the origin has to be parsed. The last prefix names the storage's
  // port under another host name.
  const Case cases[] = {
      {service_.storage_base(), false},
      // The API origin itself: the fake answers uploads there too.
      {service_.api_base(), true},
      // Text that begins like the base, but whose host is the storage's.
      {"http://" + api_host_port + "@" + storage_host_port, false},
      {"http://localhost:" + storage_host_port.substr(storage_host_port.find(':') + 1), false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    service_.set_upload_url_prefix(c.prefix);
    service_.clear_calls();
    // The fake refuses a name already taken in the folder, so every case uploads under a new one:
    // a0.txt, a1.txt and so on.
    auto created = api_.create_file(path, fmt::format("a{}.txt", made++), 3, std::nullopt, identity_of(path));
    auto calls = service_.calls();
    // The PUT is read at index 1, after the POST that asked for the target.
    ASSERT_GE(calls.size(), 2u);
    const RecordedCall& put = calls[1];
    EXPECT_EQ(put.method, "PUT");
    // Compares two truth values: the header must be the bearer token exactly when the case expects
    // it.
    EXPECT_EQ(put.header("Authorization") == "Bearer " + service_.token(), c.token);
    EXPECT_TRUE(created.has_value()) << error_message(created.error());
    service_.set_upload_url_prefix(std::nullopt);
  }
}

TEST_F(HttpSyncApiTest, UploadFailuresAndLimits) {
  const auto path = write_temp("a.txt", "0123456789");

  // The target's own headers go along, except those that frame the request.
  service_.set_upload_headers({{"x-sig", "s1"}, {"Host", "evil"}, {"Content-Length", "1"}, {"Expect", "x"},
                               {"Connection", "close"}, {"Transfer-Encoding", "chunked"}});
  // Host, lengths and transfer coding are set by the client for the body it really sends. Taking
  // them from the target would let its length of 1 contradict the 10 bytes that follow.
  ASSERT_TRUE(api_.create_file(path, "a.txt", 10, std::nullopt, identity_of(path)).has_value());
  const RecordedCall put = service_.calls()[1];
  EXPECT_EQ(put.header("x-sig"), "s1");
  EXPECT_NE(put.header("Host"), "evil");
  EXPECT_EQ(put.header("Content-Length"), "10");
  EXPECT_EQ(put.header("Transfer-Encoding"), std::nullopt);
  service_.set_upload_headers({});

  // A file that grew since the scan is sent cut to the declared size.
  auto cut = api_.create_file(path, "b.txt", 4, std::nullopt, identity_of(path));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->sha256, platform::sha256_hex("0123"));
  EXPECT_EQ(service_.file(cut->file.id)->content, "0123");

  struct Case {
    std::string what;
    std::filesystem::path path;
    std::uint64_t size;
    // Run just before the upload. An ASSERT inside leaves only this function, not the test.
    std::function<void()> arrange;
    std::string code;
    size_t puts;  // storage requests the service read whole
  };
  // The uploads all use the name c.txt, which stays free because none of them succeeds. "file
  // shrank" declares 20 bytes where there are 10: the PUT cannot be completed, so the service
  // never reads one whole. Local faults give "local", an unusable or broken transfer "offline",
  // and a refusal by the service its own code.
  const Case cases[] = {
      {"file shrank", path, 20, [] {}, "offline", 0},
      {"file missing", dir_ / "missing", 3, [] {}, "local", 0},
      // Every case is told to expect the file at `path`: whatever else is opened sends nothing.
      {"another file", write_temp("other.txt", "0123456789"), 10, [] {}, "local", 0},
      {"a link to the file",
       dir_ / "link", 10, [&] { std::filesystem::create_symlink(path, dir_ / "link"); }, "local", 0},
      // Opened without waiting for a writer.
      {"a FIFO", dir_ / "fifo", 10, [&] { ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0); }, "local", 0},
      {"target is a local file",
       path, 10, [&] { service_.set_upload_url_prefix("file://" + (dir_ / "written").string()); }, "offline", 0},
      {"target does not parse", path, 10, [&] { service_.set_upload_url_prefix("http://[::1"); }, "offline", 0},
      {"429 to the PUT is not retried", path, 10,
       [&] { service_.add_fault({.method = "PUT", .storage = true}, Fault::too_many("1")); }, "refused", 1},
      {"storage 403", path, 10, [&] { service_.add_fault({.method = "PUT", .storage = true}, Fault::answer(403)); },
       "refused", 1},
      {"too large", path, 10, [&] { service_.set_max_file_size(5); }, "too_large", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.clear_calls();
    c.arrange();
    auto result = api_.create_file(c.path, "c.txt", c.size, std::nullopt, identity_of(path));
    // Undone after each case, so that a setting made by one does not decide the next.
    service_.set_upload_url_prefix(std::nullopt);
    service_.set_max_file_size(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), c.code) << error_message(result.error());
    EXPECT_EQ(storage_calls().size(), c.puts);
    // The target is asked for before the file is opened, so this request is seen even when the
    // file is missing. The closing "POST files" must not follow a failed upload.
    EXPECT_EQ(service_.api_calls(), std::vector<std::string>{"POST uploads"});
  }
  // No wait at all, so the 429 to the PUT was passed on and not retried.
  EXPECT_EQ(clock_.slept(), 0s);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "written"));
  // Only a.txt and b.txt from the beginning; no failed case left a file behind.
  EXPECT_EQ(service_.files().size(), 2u);
}

TEST_F(HttpSyncApiTest, ConcurrentUploadsShareOneClient) {
  std::vector<std::filesystem::path> paths;
  // Each file has its own letter and length, from 50,000 to 50,003 bytes, so bytes mixed up
  // between uploads would change a digest.
  for (int i = 0; i < 4; ++i) paths.push_back(write_temp(fmt::format("f{}", i), std::string(50'000 + i, 'a' + i)));
  // Starts out as errors, so a thread that never stored a result fails the check below. Each
  // thread writes only its own element, so no lock is needed.
  std::vector<std::expected<FileAndDigest, SyncError>> results(4, std::unexpected(SyncError(Stopped{})));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      // The first round runs despite the error placed in advance; after that a failure ends the
      // thread's rounds, so the error is kept and not overwritten by a later success.
      for (int round = 0; round < 5 && (round == 0 || results[i]); ++round) {
        results[i] = api_.create_file(paths[i], fmt::format("f{}-{}", i, round), 50'000 + i, std::nullopt,
                                      identity_of(paths[i]));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].has_value()) << error_message(results[i].error());
    EXPECT_EQ(results[i]->sha256, platform::sha256_hex(std::string(50'000 + i, 'a' + i)));
  }
  // 4 threads with 5 rounds each, every one under a name of its own, f0-0 to f3-4.
  EXPECT_EQ(service_.files().size(), 20u);
}

TEST_F(HttpSyncApiTest, RestoreGoesInBatchesFoldersFirst) {
  std::vector<int64_t> folders;
  for (int i = 0; i < 2500; ++i) folders.push_back(100'000 + i);
  std::vector<int64_t> files{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A batch holds at most 1000 ids, so 2500 folders make 1000 + 1000 + 500. The files follow in a
  // request of their own, even though the last folder batch had room for them. The missing ids of
  // all batches come back joined, in the order given.
  auto missing = api_.restore(files, folders);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->folders, folders);  // none of them exists
  EXPECT_EQ(missing->files, files);
  auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 4u);
  const size_t sizes[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    auto body = platform::json::parse(calls[i].body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->find("folders")->size(), sizes[i]);
    EXPECT_EQ(body->find("files")->size(), 0u);
  }
  EXPECT_EQ(calls[3].body, R"({"files":[1,2,3,4,5,6,7,8,9,10],"folders":[]})");

  // Nothing to restore sends nothing; a failing later batch returns only the error.
  service_.clear_calls();
  auto none = api_.restore({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, RestoreBody{});
  EXPECT_TRUE(service_.calls().empty());

  const int64_t kept = service_.add_file("a", "x");
  service_.delete_file(kept);
  service_.add_fault({.path = api_path("restore")}, Fault::content(R"({"missing":{"folders":[1],"files":[9]}})"));
  service_.add_fault({.path = api_path("restore")}, Fault::answer(500));
  // Folder 1 goes first and gets the planted list of missing ids; the file's batch then gets the
  // 500. What the first batch reported is dropped in favour of the error.
  auto failed = api_.restore({kept}, {1});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_code(failed.error()), "server");

  // The planted answers kept the service from restoring anything so far, so the file is still
  // deleted and this call is the one that brings it back.
  auto restored = api_.restore({kept}, {});
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->files.empty());
  EXPECT_FALSE(service_.file(kept)->deleted);
}

}  // namespace
}  // namespace file_sync

// Whole engine runs against the fake documents-sync service over loopback HTTP and a temporary sync
// folder. Each scenario checks the disk, the calls the service saw, the saved state and the outcome;
// after every scenario no temporary download file may be left anywhere in the sync folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/engine/downloads.h"
#include "file_sync/engine/run_account.h"
#include "file_sync/engine/uploads.h"
#include "file_sync/names/names.h"
#include "file_sync/scan/local_scan.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "platform/unicode.h"
#include "support/fake_sync_service.h"
#include "support/unprivileged.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::FakeSyncService;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// 2024-05-03 14:07:00 UTC: the runs' wall clock, shown in UTC in conflict names.
constexpr std::int64_t kNow = 1714745220000;
constexpr std::string_view kConflict = " (conflict copy Studio 2024-05-03 14.07)";

std::string conflict_name(std::string_view stem, std::string_view ext) {
  return std::string(stem) + std::string(kConflict) + std::string(ext);
}

// The one fixture builder: a service workspace, a saved state and a sync folder on disk, and a run
// over them that fetches the tree as the worker does.
class EngineRun : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvi-engine-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "Korvi";
    fs::create_directories(root_);
    fs::create_directories(base_ / "bin");
    trash_ = std::make_unique<platform::FakeTrash>(base_ / "bin");
    settings_.computer_name = "Studio";
    settings_.clock = &clock_;
    settings_.local_time = fixed_offset_time(std::chrono::minutes(0));
    settings_.process_id = 4242;
    // The other process ids the cases name stand for processes that ended, whatever runs here.
    settings_.process_running = [](std::int64_t) { return false; };
    settings_.trash = trash_function(*trash_);
  }

  void TearDown() override {
    std::error_code ignored;
    if (fs::exists(root_, ignored)) {
      for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
           it.increment(ignored)) {
        EXPECT_FALSE(it->path().filename().string().starts_with(".~korvi-")) << it->path();
      }
    }
    fs::remove_all(base_, ignored);
  }

  // One run. `after_fetch` changes the service after the tree was fetched (a stale tree). The calls
  // the service saw before the run are cleared, so calls() holds the run's own.
  std::expected<RunOutcome, SyncError> run(const std::function<void()>& after_fetch = {},
                                           const std::function<void(RunContext&)>& adjust = {}) {
    auto tree = api_.fetch_tree(std::nullopt);
    EXPECT_TRUE(tree.has_value());
    if (after_fetch) after_fetch();
    service_.clear_calls();
    clock_.advance(std::chrono::seconds(5));
    RunContext ctx = context(tree ? *tree : Tree{});
    if (adjust) adjust(ctx);
    return run_account(std::move(ctx));
  }

  // The context the worker would build from `tree`.
  RunContext context(const Tree& tree) {
    RunContext ctx;
    ctx.root = root_;
    ctx.api = &api_;
    ctx.state = &state_;
    ctx.excluded = excluded_;
    ctx.settings = &settings_;
    ctx.memory = &memory_;
    for (const RemoteFolder& folder : tree.folders) ctx.remote_folders[folder.id] = folder;
    for (const RemoteFile& file : tree.files) ctx.remote_files[file.id] = file;
    return ctx;
  }

  // Writes a local file, its time a minute before the run's clock unless told otherwise.
  void write(const std::string& rel, const std::string& content, std::int64_t mtime_ms = kNow - 60'000) {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    set_mtime(rel, mtime_ms);
  }
  void set_mtime(const std::string& rel, std::int64_t mtime_ms) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat((root_ / rel).c_str(), &st) == 0;
  }
  // Relative path -> content of every regular file in the sync folder.
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root_)) {
      if (item.is_regular_file() && !item.is_symlink()) {
        const std::string rel = fs::relative(item.path(), root_).string();
        out[rel] = read(rel);
      }
    }
    return out;
  }
  std::vector<std::string> calls_matching(std::string_view method) const {
    std::vector<std::string> out;
    for (const std::string& call : service_.api_calls()) {
      if (call.starts_with(method)) out.push_back(call);
    }
    return out;
  }
  // Runs until a run leaves no more work (three runs at most), each without a problem and without
  // a rename sent to the service.
  void run_quietly_until_done() {
    for (int i = 0; i < 3; ++i) {
      auto outcome = run();
      ASSERT_TRUE(outcome) << error_message(outcome.error());
      EXPECT_THAT(outcome->problems, IsEmpty());
      EXPECT_THAT(calls_matching("PATCH"), IsEmpty());
      if (!outcome->more_work) return;
    }
  }
  // A fresh sync folder, saved state and memory for the next case of a table; the service stays.
  void start_over() {
    TearDown();
    SetUp();
    state_ = {};
    memory_ = {};
    excluded_ = {};
    service_.clear_faults();
    service_.set_max_file_size(std::nullopt);
  }
  std::optional<std::int64_t> saved_id(std::string_view local_name) const {
    for (const auto& [id, file] : state_.files) {
      if (file.local_name == local_name) return id;
    }
    return std::nullopt;
  }

  FakeSyncService service_;
  HttpSyncApi api_{service_.api_base(), service_.token()};
  fs::path base_;
  fs::path root_;
  platform::FakeClock clock_{kNow};
  std::unique_ptr<platform::FakeTrash> trash_;
  EngineSettings settings_;
  SyncState state_;
  EngineMemory memory_;
  std::unordered_set<std::int64_t> excluded_;
  std::int64_t saved_mtime_ = 0;
};

TEST_F(EngineRun, UpdateFromTheServiceReplacesTheLocalFile) {
  const std::int64_t id = service_.add_file("a.txt", "one");
  ASSERT_TRUE(run());
  EXPECT_EQ(read("a.txt"), "one");
  EXPECT_EQ(state_.activity.back(), (Activity{state_.activity.back().at, "added", "computer", "a.txt", false}));

  service_.update_file(id, "two!");
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(read("a.txt"), "two!");
  EXPECT_EQ(state_.files.at(id).version, 2);
  EXPECT_EQ(state_.files.at(id).size, 4u);
  EXPECT_EQ(state_.activity.back().kind, "updated");
  EXPECT_EQ(state_.activity.back().side, "computer");
  EXPECT_THAT(calls_matching("PUT"), IsEmpty());
  EXPECT_THAT(calls_matching("POST"), IsEmpty());
}

TEST_F(EngineRun, EditedOnBothSidesKeepsTheLocalEditAsAConflictCopy) {
  const std::int64_t id = service_.add_file("Budget.xlsx", "v1");
  ASSERT_TRUE(run());
  write("Budget.xlsx", "local edit");
  service_.update_file(id, "service v2");

  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  const std::string copy = conflict_name("Budget", ".xlsx");
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"Budget.xlsx", "service v2"}, {copy, "local edit"}}));
  EXPECT_EQ(state_.files.at(id).version, 2);
  EXPECT_TRUE(outcome->more_work);
  EXPECT_THAT(state_.activity, Contains(::testing::Field(&Activity::path, copy)));

  // The copy is a new local file: the next run uploads it.
  ASSERT_TRUE(run());
  auto uploaded = service_.file_at(copy);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->content, "local edit");
  EXPECT_EQ(service_.file(id)->content, "service v2");
}

TEST_F(EngineRun, ChecksumFailureLeavesNothingBehind) {
  service_.add_file("a.txt", "hello");
  service_.add_fault({.method = "GET", .path = "/content/*", .storage = true, .times = 5},
                     Fault::content("HELLO", "application/octet-stream"));
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_THAT(outcome->problems, Contains(Problem{"a.txt", "checksum", "The download did not arrive complete."}));
  EXPECT_THAT(disk(), IsEmpty());
  EXPECT_THAT(state_.files, IsEmpty());
}

TEST_F(EngineRun, NewServiceFileMeetsAnUntrackedLocalFile) {
  struct Case {
    std::string local_content;
    bool adopted;
  };
  for (const Case& c : {Case{"hello", true}, Case{"other content", false}}) {
    SCOPED_TRACE(c.local_content);
    start_over();
    for (const auto& file : service_.files()) service_.delete_file(file.id);
    const std::int64_t id = service_.add_file("a.txt", "hello");
    write("A.txt", c.local_content);

    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    ASSERT_TRUE(state_.files.contains(id));
    EXPECT_EQ(state_.files.at(id).local_name, "A.txt");
    bool fetched = false;
    for (const auto& call : service_.calls()) fetched = fetched || call.path.starts_with("/content/");
    if (c.adopted) {
      EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"A.txt", "hello"}}));
      EXPECT_FALSE(fetched);
    } else {
      EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"A.txt", "hello"},
                                                            {conflict_name("A", ".txt"), "other content"}}));
      EXPECT_TRUE(fetched);
    }
    // Nothing was uploaded in this run: the local file belonged to the service's file.
    EXPECT_THAT(calls_matching("POST"), IsEmpty());
  }
}

TEST_F(EngineRun, NameCollisionsGiveNumberedNames) {
  const std::int64_t upper = service_.add_file("Doc.txt", "upper");
  const std::int64_t lower = service_.add_file("doc.txt", "lower");
  service_.add_folder("plans");
  const std::int64_t plans_file = service_.add_file("Plans", "a file");
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(read("Doc.txt"), "upper");
  EXPECT_EQ(read("doc (2).txt"), "lower");
  EXPECT_TRUE(fs::is_directory(root_ / "plans"));
  EXPECT_EQ(read("Plans (2)"), "a file");
  EXPECT_EQ(state_.files.at(upper).local_name, "Doc.txt");
  EXPECT_EQ(state_.files.at(lower).local_name, "doc (2).txt");
  EXPECT_EQ(state_.files.at(plans_file).local_name, "Plans (2)");
}

TEST_F(EngineRun, UploadRenamedByTheServiceIsRenamedHere) {
  struct Case {
    std::string service_name;
    std::string local_after;
  };
  const Case cases[] = {{"report (2).txt", "report (2).txt"}, {"REPORT.txt", "report.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service_name);
    start_over();
    write("report.txt", "hello");
    service_.add_fault({.method = "POST", .path = "/api/documents-sync/v1/files"},
                       Fault::answer(200, R"({"file":{"id":500,"folder_id":null,"name":")" + c.service_name +
                                              R"(","size":5,"version":1}})"));
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_EQ(disk(), (std::map<std::string, std::string>{{c.local_after, "hello"}}));
    EXPECT_EQ(state_.files.at(500).local_name, c.local_after);
    EXPECT_EQ(state_.files.at(500).name, c.service_name);
    EXPECT_EQ(state_.activity.front(), (Activity{state_.activity.front().at, "added", "korvi", "report.txt", false}));
  }
}

TEST_F(EngineRun, AdmissionRuleForNewLocalFiles) {
  struct Case {
    std::string name;
    std::string content;
    std::int64_t mtime_offset_ms;  // from the run's clock
    bool uploaded;
    bool known = false;  // synced before, then edited here: a new version
  };
  const Case cases[] = {
      {"empty.txt", "", -60'000, false},        {"settling.txt", "x", -1500, false},
      {"future-near.txt", "x", 1500, false},    {"settled.txt", "x", -2000, true},
      {"future-far.txt", "x", 2500, true},
      {"known-emptied.txt", "", -60'000, false, true},
      {"known-settling.txt", "edit", -1500, false, true},
      {"known-settled.txt", "edit", -2000, true, true},
  };
  for (const Case& c : cases) {
    if (c.known) service_.add_file(c.name, "old");
  }
  ASSERT_TRUE(run());
  // The run's clock reads 5 s later than now (the fixture advances it before each run).
  const std::int64_t now = clock_.unix_millis() + 5000;
  for (const Case& c : cases) write(c.name, c.content, now + c.mtime_offset_ms);
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_service = service_.file_at(c.name);
    const auto id = saved_id(c.name);
    if (!c.known) {
      EXPECT_EQ(at_service.has_value(), c.uploaded);
      EXPECT_EQ(id.has_value(), c.uploaded);
      continue;
    }
    // A known file waiting, or emptied, keeps its saved version and the service its content.
    ASSERT_TRUE(at_service && id);
    EXPECT_EQ(at_service->content, c.uploaded ? c.content : "old");
    EXPECT_EQ(state_.files.at(*id).version, c.uploaded ? 2 : 1);
  }
  EXPECT_TRUE(outcome->more_work);  // the settling files wait for a later run
  EXPECT_THAT(outcome->problems, IsEmpty());
}

TEST_F(EngineRun, TooLargeIsRememberedAndTriedAgainAfterAChange) {
  service_.set_max_file_size(4);
  write("big.txt", "0123456789");
  auto first = run();
  ASSERT_TRUE(first) << error_message(first.error());
  ASSERT_EQ(first->problems.size(), 1u);
  EXPECT_EQ(first->problems[0].code, "too_large");
  ASSERT_TRUE(state_.skipped.contains("big.txt"));
  EXPECT_EQ(state_.skipped.at("big.txt").size, 10u);

  // Unchanged: the same problem again, without asking the service.
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->problems, first->problems);
  EXPECT_THAT(service_.api_calls(), IsEmpty());

  service_.set_max_file_size(std::nullopt);
  write("big.txt", "01234567890");
  auto third = run();
  ASSERT_TRUE(third);
  EXPECT_THAT(third->problems, IsEmpty());
  EXPECT_THAT(state_.skipped, IsEmpty());
  ASSERT_TRUE(service_.file_at("big.txt"));
  EXPECT_EQ(service_.file_at("big.txt")->content, "01234567890");
}

TEST_F(EngineRun, RunEndingUploadErrorKeepsTheFinishedUploads) {
  for (int i = 0; i < 6; ++i) write("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  service_.add_fault({.method = "POST", .path = "/api/documents-sync/v1/uploads"}, Fault::answer(503));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  const Api* api = as_api(outcome.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 503);
  // Every file that reached the service is in the saved state, under its own id and name.
  const auto uploaded = service_.files();
  EXPECT_LT(uploaded.size(), 6u);
  for (const auto& file : uploaded) {
    ASSERT_TRUE(state_.files.contains(file.id)) << file.name;
    EXPECT_EQ(state_.files.at(file.id).local_name, file.name);
  }
  EXPECT_EQ(state_.files.size(), uploaded.size());
  // The files not uploaded go up in the next run, and nothing goes up twice.
  ASSERT_TRUE(run());
  EXPECT_EQ(service_.files().size(), 6u);
  EXPECT_EQ(state_.files.size(), 6u);
}

TEST_F(EngineRun, ConflictOnANewVersionThatTheServiceRefused) {
  const std::int64_t id = service_.add_file("notes.txt", "v1");
  ASSERT_TRUE(run());
  write("notes.txt", "local!");
  // The tree is fetched before the service gets its new version, so the run sends a new version
  // from version 1 and is told 409.
  auto outcome = run([&] { service_.update_file(id, "service v2"); });
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"notes.txt", "service v2"},
                                                        {conflict_name("notes", ".txt"), "local!"}}));
  EXPECT_EQ(state_.files.at(id).version, 2);
  EXPECT_THAT(outcome->problems, IsEmpty());
  EXPECT_EQ(service_.file(id)->content, "service v2");
}

// A refusal that names another file is not this file's newer version: the local edit still goes
// aside as a conflict copy, and the other file's content is never written under this name.
TEST_F(EngineRun, ARefusedNewVersionWithAnotherFilesRecordFetchesNothingForIt) {
  const std::int64_t id = service_.add_file("notes.txt", "v1");
  const std::int64_t other = service_.add_file("secret.txt", "another file");
  ASSERT_TRUE(run());
  write("notes.txt", "local!");
  service_.add_fault({.method = "PUT", .path = "/api/documents-sync/v1/files/" + std::to_string(id) + "/content"},
                     Fault::answer(409, R"({"error":"changed","file":{"id":)" + std::to_string(other) +
                                            R"(,"folder_id":null,"name":"secret.txt","size":12,"version":1}})"));
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_NE(read("notes.txt"), "another file");
  EXPECT_EQ(read(conflict_name("notes", ".txt")), "local!");
  // The next run fetches this file's own version again.
  ASSERT_TRUE(run());
  EXPECT_EQ(read("notes.txt"), "v1");
  EXPECT_EQ(read("secret.txt"), "another file");
}

// A run makes no sync folder (the worker makes a missing one, under its lock): one that is missing,
// or whose status cannot be read for another reason, ends the run with a Local error before
// anything is asked or changed, and the saved state stays.
TEST_F(EngineRun, SyncFolderThatIsMissingOrCannotBeReadKeepsTheSavedState) {
  service_.add_file("b.txt", "b");
  ASSERT_TRUE(run());
  const SyncState before = state_;
  const fs::path root = root_;
  // Missing; then a file where a folder on the way should be (ENOTDIR).
  for (const bool file_on_the_way : {false, true}) {
    fs::remove_all(root);
    root_ = root;
    if (file_on_the_way) {
      std::ofstream(root) << "not a folder";
      root_ /= "inner";
    }
    auto outcome = run();
    ASSERT_FALSE(outcome) << file_on_the_way;
    EXPECT_TRUE(std::holds_alternative<Local>(outcome.error())) << file_on_the_way;
    EXPECT_EQ(state_, before) << file_on_the_way;
    EXPECT_THAT(service_.api_calls(), IsEmpty()) << file_on_the_way;
    EXPECT_FALSE(fs::exists(root_)) << file_on_the_way;
  }
  root_ = root;
  fs::remove(root_);
}

TEST_F(EngineRun, ExcludedFolderGoesToTheTrashWhenEverythingInItIsSynced) {
  const std::int64_t old = service_.add_folder("Old");
  const std::int64_t sub = service_.add_folder("sub", old);
  service_.add_file("a.txt", "a", old);
  service_.add_file("c.txt", "c", sub);
  const std::int64_t kept = service_.add_file("keep.txt", "k");
  ASSERT_TRUE(run());
  ASSERT_EQ(read("Old/sub/c.txt"), "c");

  excluded_ = {old};
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(trash_->moved(), std::vector<fs::path>{root_ / "Old"});
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
  EXPECT_THAT(state_.folders, IsEmpty());
  EXPECT_EQ(state_.files.size(), 1u);
  EXPECT_TRUE(state_.files.contains(kept));
  EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
}

TEST_F(EngineRun, ExcludedFolderStaysWhenSomethingInItIsNotSafe) {
  struct Case {
    std::string what;
    std::function<void(EngineRun&)> make;
  };
  const Case cases[] = {
      {"an empty new file", [](EngineRun& t) { t.write("Old/empty.txt", ""); }},
      // Just saved, so not uploaded yet (the run's clock moves 5 s on before it starts).
      {"a changed file",
       [](EngineRun& t) { t.write("Old/Doc.txt", "changed here", t.clock_.unix_millis() + 4500); }},
      {"a link", [](EngineRun& t) { fs::create_symlink("/etc/hostname", t.root_ / "Old/link"); }},
      {"an ignored name", [](EngineRun& t) { t.write("Old/draft.tmp", "scratch"); }},
      {"a name that is not UTF-8", [](EngineRun& t) { t.write("Old/\xff\xfe.txt", "bytes"); }},
      // Sorts after the synced "Doc.txt", so the scan keeps the synced one and passes over the twin.
      {"a case twin", [](EngineRun& t) { t.write("Old/doc.txt", "twin"); }},
      {"a FIFO", [](EngineRun& t) { ASSERT_EQ(::mkfifo((t.root_ / "Old/pipe").c_str(), 0600), 0); }},
      {"a file the service refused",
       [](EngineRun& t) {
         t.service_.set_max_file_size(4);
         t.write("Old/big.bin", "0123456789");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    for (const auto& folder : service_.folders()) service_.delete_folder(folder.id);
    const std::int64_t old = service_.add_folder("Old");
    service_.add_file("Doc.txt", "a", old);
    ASSERT_TRUE(run());
    ASSERT_EQ(read("Old/Doc.txt"), "a");

    c.make(*this);
    excluded_ = {old};
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_THAT(trash_->requests(), IsEmpty());
    EXPECT_TRUE(fs::is_directory(root_ / "Old"));
    EXPECT_TRUE(state_.folders.contains(old));
  }
}

TEST_F(EngineRun, SecondRunIsQuiet) {
  const std::int64_t docs = service_.add_folder("Docs");
  service_.add_file("a.txt", "a", docs);
  service_.add_file("b.txt", "bb", std::nullopt, "2024-05-01T10:00:00Z");
  write("Docs/local.txt", "mine");
  write("top.txt", "top");
  auto first = run();
  ASSERT_TRUE(first) << error_message(first.error());
  ASSERT_EQ(service_.files().size(), 4u);

  const SyncState state_before = state_;
  const auto disk_before = disk();
  auto second = run();
  ASSERT_TRUE(second) << error_message(second.error());
  EXPECT_THAT(service_.api_calls(), IsEmpty());
  EXPECT_EQ(state_, state_before);
  EXPECT_EQ(disk(), disk_before);
  EXPECT_THAT(second->problems, IsEmpty());
  EXPECT_FALSE(second->more_work);
}

// The phases share one scan while the run changes nothing on disk: a quiet run walks the folder once.
TEST_F(EngineRun, QuietRunWalksTheSyncFolderOnce) {
  const std::int64_t docs = service_.add_folder("Docs");
  service_.add_file("a.txt", "a", docs);
  write("top.txt", "top");
  ASSERT_TRUE(run());
  int walks = 0;
  settings_.scan_hooks.before_listing = [&](std::string_view path) { walks += path.empty() ? 1 : 0; };
  auto outcome = run();
  settings_.scan_hooks = {};
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_THAT(service_.api_calls(), IsEmpty());
  EXPECT_EQ(walks, 1);
}

TEST_F(EngineRun, ConflictCopyTakesTheNextFreeName) {
  const std::int64_t id = service_.add_file("Budget.xlsx", "v1");
  ASSERT_TRUE(run());
  const std::string first = conflict_name("Budget", ".xlsx");
  const std::string second = "Budget" + std::string(kConflict) + " (2).xlsx";
  write(first, "an older copy");
  write("Budget.xlsx", "local edit");
  service_.update_file(id, "service v2");
  ASSERT_TRUE(run());
  EXPECT_EQ(read("Budget.xlsx"), "service v2");
  EXPECT_EQ(read(first), "an older copy");
  EXPECT_EQ(read(second), "local edit");
}

// Keeps this process's renames as a file system without renameat2's flags answers them (NFS, CIFS,
// many FUSE mounts), with or without hard links, while it lives.
struct WithoutRenameFlags {
  explicit WithoutRenameFlags(bool refuse_links) { platform::simulate_rename_without_flags(true, refuse_links); }
  ~WithoutRenameFlags() { platform::simulate_rename_without_flags(false, false); }
};

// A download is placed only over the very file the scan saw; whatever the user saved meanwhile
// stays, and nothing is placed where something appeared that was not expected, also where renames
// take no flags.
TEST_F(EngineRun, PlacementNeverReplacesAFileSavedAfterTheScan) {
  struct Case {
    std::string what;
    std::function<void(EngineRun&)> save;
    bool expect_file;  // the scan saw a file there
  };
  const Case cases[] = {
      {"saved in place", [](EngineRun& t) { t.write("a.txt", "saved by the user"); }, true},
      {"replaced by a file of the same size and time",
       [](EngineRun& t) {
         // Made while the old file still exists, so it cannot get the old file's inode.
         t.write("a.new", "one", t.saved_mtime_);
         fs::rename(t.root_ / "a.new", t.root_ / "a.txt");
       },
       true},
      {"a file where nothing was", [](EngineRun& t) { t.write("a.txt", "saved by the user"); }, false},
  };
  for (const std::string_view flags : {"flags", "hard links", "neither"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + ", " + std::string(flags));
      start_over();
      std::optional<WithoutRenameFlags> file_system;
      if (flags != "flags") file_system.emplace(flags == "neither");
      for (const auto& file : service_.files()) service_.delete_file(file.id);
      const std::int64_t id = service_.add_file("a.txt", "one");
      std::optional<ExpectedTarget> expected;
      if (c.expect_file) {
        ASSERT_TRUE(run());
        const auto status = regular_file_status(root_ / "a.txt");
        ASSERT_TRUE(status);
        expected = ExpectedTarget{status->size, status->mtime_ms, status->device, status->inode};
        saved_mtime_ = status->mtime_ms;
      }
      service_.update_file(id, "two");
      auto tree = api_.fetch_tree(std::nullopt);
      ASSERT_TRUE(tree);
      c.save(*this);
      const std::string before = read("a.txt");
      RunContext ctx = context(*tree);
      auto placed = download_into_place(ctx, ctx.remote_files.at(id), root_ / "a.txt", "a.txt", expected);
      ASSERT_TRUE(placed);
      EXPECT_FALSE(placed->has_value());
      EXPECT_TRUE(ctx.more_work);
      EXPECT_EQ(read("a.txt"), before);
    }
  }
}

// Placing new files, updating unchanged ones, conflict copies and moves from the service all work
// where renames take no flags; each lack costs the folder one failed call.
TEST_F(EngineRun, FileSystemsWithoutRenameFlagsPlaceCopyAndMove) {
  for (const bool refuse_links : {false, true}) {
    SCOPED_TRACE(refuse_links ? "no hard links" : "hard links");
    start_over();
    for (const auto& file : service_.files()) service_.delete_file(file.id);
    const WithoutRenameFlags file_system(refuse_links);
    const std::int64_t plain = service_.add_file("plain.txt", "one");
    const std::int64_t budget = service_.add_file("Budget.xlsx", "v1");
    const std::int64_t moved = service_.add_file("old name.txt", "moves");
    ASSERT_TRUE(run());
    EXPECT_EQ(disk(), (std::map<std::string, std::string>{
                          {"plain.txt", "one"}, {"Budget.xlsx", "v1"}, {"old name.txt", "moves"}}));

    service_.update_file(plain, "two");
    write("Budget.xlsx", "local edit");
    service_.update_file(budget, "service v2");
    service_.move_file(moved, "new name.txt", std::nullopt);
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_THAT(outcome->problems, IsEmpty());
    EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"plain.txt", "two"},
                                                          {"Budget.xlsx", "service v2"},
                                                          {conflict_name("Budget", ".xlsx"), "local edit"},
                                                          {"new name.txt", "moves"}}));
    EXPECT_EQ(state_.files.at(plain).version, 2);
    EXPECT_EQ(state_.files.at(moved).local_name, "new name.txt");
    // One call found out that the folder takes no RENAME_NOREPLACE, one that it takes no exchange.
    EXPECT_EQ(platform::rename_flag_calls(), 2u);
  }
}

// Two synced files of the same size and time (an archive unpacks them so), one moved over the other
// or the two swapped: a.txt holds another file, and only its bytes tell it from the synced one.
// They go as with files of different sizes: up as a new version of a.txt's item (after the move,
// b.txt's item is deleted), and a web version of a.txt that came meanwhile meets them as a local
// edit, kept in a conflict copy. Either way the service ends holding what the disk holds. Also
// where renames take no flags and where the file system keeps no birth times.
// Keeps this process's statuses without birth times, as file systems that keep none give them.
struct WithoutBirthTimes {
  WithoutBirthTimes() { platform::simulate_no_birth_time(true); }
  ~WithoutBirthTimes() { platform::simulate_no_birth_time(false); }
};

TEST_F(EngineRun, ASyncedFileReplacedByOneOfTheSameSizeAndTimeGoesUp) {
  for (const bool births : {true, false}) {
    for (const bool flags : {true, false}) {
      for (const bool swap : {false, true}) {
        for (const bool web_edit : {false, true}) {
          for (const bool same_size : {true, false}) {
            SCOPED_TRACE(std::string(swap ? "swap" : "move") + (web_edit ? ", edited on the web" : "") +
                         (same_size ? "" : ", sizes differ") + (flags ? "" : ", no rename flags") +
                         (births ? "" : ", no birth times"));
            start_over();
            for (const auto& file : service_.files()) service_.delete_file(file.id);
            std::optional<WithoutBirthTimes> no_births;
            if (!births) no_births.emplace();
            std::optional<WithoutRenameFlags> file_system;
            if (!flags) file_system.emplace(true);
            const std::string b_bytes = same_size ? "bbbb" : "bbbbb";
            write("a.txt", "aaaa");
            write("b.txt", b_bytes);
            run_quietly_until_done();
            const auto a = saved_id("a.txt");
            ASSERT_TRUE(a && saved_id("b.txt"));

            if (swap) fs::rename(root_ / "a.txt", root_ / "swap");
            fs::rename(root_ / "b.txt", root_ / "a.txt");
            if (swap) fs::rename(root_ / "swap", root_ / "b.txt");
            if (web_edit) service_.update_file(*a, "web!");
            for (int i = 0; i < 3; ++i) {
              auto outcome = run();
              ASSERT_TRUE(outcome) << error_message(outcome.error());
              EXPECT_THAT(outcome->problems, IsEmpty());
              if (!outcome->more_work) break;
            }

            std::map<std::string, std::string> expected{{"a.txt", b_bytes}};
            if (web_edit) {
              std::string copy = "(no conflict copy)";
              for (const auto& [name, content] : disk()) {
                if (name.starts_with("a (conflict copy Studio ")) copy = name;
              }
              expected = {{"a.txt", "web!"}, {copy, b_bytes}};
            }
            if (swap) expected["b.txt"] = "aaaa";
            EXPECT_EQ(disk(), expected);
            std::map<std::string, std::string> at_service;
            for (const auto& file : service_.files()) at_service[file.name] = file.content;
            EXPECT_EQ(at_service, expected);
          }
        }
      }
    }
  }
}

// A file system mounted again may come back under another device number (removable drives, network
// and FUSE mounts, btrfs subvolumes): every saved identity then names another device while no file
// changed. The first run after it takes the new identities without sending anything, a file whose
// service record has no checksum (so its saved record has none) included, and the run after it has
// nothing to compare.
TEST_F(EngineRun, AFileSystemBackUnderAnotherDeviceNumberSendsNothing) {
  const std::int64_t hashed = service_.add_file("hashed.txt", "one");
  // Found on both sides at once, and the same by size and time.
  write("bare.txt", "two");
  const std::int64_t bare = service_.add_file("bare.txt", "two", std::nullopt, "2024-05-03T14:06:00Z");
  const auto without_checksum = [&](RunContext& ctx) { ctx.remote_files.at(bare).sha256.reset(); };
  ASSERT_TRUE(run({}, without_checksum));
  ASSERT_TRUE(state_.files.at(hashed).sha256);
  ASSERT_FALSE(state_.files.at(bare).sha256);
  const std::map<std::int64_t, FileState> synced = state_.files;
  for (auto& [id, file] : state_.files) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / file.local_name).c_str(), &st), 0);
    file.fid = identity_text(st.st_dev + 1, st.st_ino);
  }

  auto outcome = run({}, without_checksum);
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_THAT(outcome->problems, IsEmpty());
  EXPECT_THAT(calls_matching("POST"), IsEmpty());
  EXPECT_THAT(calls_matching("PUT"), IsEmpty());
  EXPECT_THAT(calls_matching("PATCH"), IsEmpty());
  EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
  EXPECT_EQ(service_.file(hashed)->version, synced.at(hashed).version);
  EXPECT_EQ(service_.file(bare)->version, synced.at(bare).version);
  EXPECT_EQ(state_.files, synced);
}

// A crash between the steps of such a placement leaves the user's file under a name sync ignores;
// the next start gives it back under the name its saved record has (an aside name keeps only what
// fits of a long one) when that is free. When the download took the name first, the file aside is
// the old synced version, which goes as a download's would; only one edited while it stood aside
// becomes a conflict copy beside the download, which then syncs as a file of its own. A crash
// between the hard link and the unlink of the step aside leaves the file under both names: it is
// one file, and no copy of it is made. A file with other names of its own (hard links, each synced
// as a file of its own) shares its identity with their records: it takes the name the aside name
// kept, never another name of its data that the user may have removed since. Nothing counts as
// deleted and nothing is renamed but what the user renamed.
TEST_F(EngineRun, AFileLeftAsideByACrashIsGivenBack) {
  struct Case {
    std::string what;
    std::string name;
    bool downloaded = false;  // the service's new version took the name before the crash
    bool edited = false;      // the file was written to while it stood aside
    bool linked = false;      // the aside name is a second link of the file, which kept its name
    // Only touched before the download (the same bytes, a new time), which the state file had not
    // heard of yet: still the synced version.
    bool touched = false;
    // Or saved anew with the same bytes (a new file put over it), which the state file had not
    // heard of either: the synced version under another identity.
    bool saved_anew = false;
    // Other names of its data, each synced as a file of its own and saved before it.
    std::vector<std::string> links{};
    std::string link_renamed{};  // what the user renamed the first of them to while the program was down
    // The name became a link to their data only in the run that stopped, which the state file had
    // not heard of: no saved record of that data has the name.
    bool relinked = false;
    bool made_here = false;  // made in the sync folder under its name as typed, not downloaded
  };
  const std::string long_name = std::string(240, 'n') + ".txt";
  // Long in its decomposed form only, as it stands on disk: the aside name keeps a part of it that
  // its saved (composed) name does not start with byte for byte.
  std::string long_decomposed;
  for (int i = 0; i < 80; ++i) long_decomposed += "e\xCC\x81";
  long_decomposed += ".txt";
  const Case cases[] = {
      {"before the download took the name", "a.txt"},
      {"before the download took a long name", long_name},
      {"after it", "a.txt", true},
      {"after it took a long name", long_name, true},
      {"after it, the file edited aside", "a.txt", true, true},
      {"before the old name was dropped", "a.txt", false, false, true},
      {"before a long old name was dropped", long_name, false, false, true},
      {"after it, the file only touched before", "a.txt", true, false, false, true},
      {"after it, the file saved anew with its bytes before", "a.txt", true, false, false, false, true},
      {.what = "before the download took the name, beside another name of its data, renamed since",
       .name = "a.txt",
       .links = {"a.txt.bak"},
       .link_renamed = "backup-a.txt"},
      {.what = "before the download took a long decomposed name", .name = long_decomposed, .made_here = true},
      {.what = "before the download took a long name, beside another name of its data",
       .name = long_name,
       .links = {"b.txt"}},
      {.what = "before the download took a name no saved name of its data has",
       .name = "a.txt",
       .links = {"a.txt.bak", "a.txt.old"},
       .relinked = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    for (const auto& file : service_.files()) service_.delete_file(file.id);
    std::vector<std::int64_t> link_ids;
    for (const std::string& link : c.links) {
      if (link_ids.empty()) {
        write(link, "one");
      } else {
        fs::create_hard_link(root_ / c.links.front(), root_ / link);
      }
      ASSERT_TRUE(run());
      link_ids.push_back(*saved_id(link));
    }
    std::int64_t id = 0;
    if (c.made_here) {
      write(c.name, "one");
      ASSERT_TRUE(run());
      id = *saved_id(platform::nfc(c.name));
    } else if (c.links.empty() || c.relinked) {
      id = service_.add_file(c.name, "one");
      ASSERT_TRUE(run());
    } else {
      fs::create_hard_link(root_ / c.links.front(), root_ / c.name);
      ASSERT_TRUE(run());
      id = *saved_id(c.name);
      ASSERT_EQ(state_.files.at(id).fid, state_.files.at(link_ids.front()).fid);
    }
    memory_ = {};  // the program starts again
    const std::string aside = aside_name(c.name, 999, 7);
    if (c.relinked) {
      fs::remove(root_ / c.name);
      fs::create_hard_link(root_ / c.links.front(), root_ / c.name);
    }
    if (c.linked) {
      fs::create_hard_link(root_ / c.name, root_ / aside);
    } else {
      fs::rename(root_ / c.name, root_ / aside);
    }
    if (c.edited) write(aside, "one, edited");
    if (c.touched) set_mtime(aside, state_.files.at(id).mtime_ms + 5000);
    if (c.saved_anew) {
      write("saved.tmp", "one");
      fs::rename(root_ / "saved.tmp", root_ / aside);
    }
    if (c.downloaded) {
      service_.update_file(id, "two");
      write(c.name, "two");
    }
    std::vector<std::string> link_names = c.links;
    if (!c.link_renamed.empty()) {
      fs::rename(root_ / link_names.front(), root_ / c.link_renamed);
      link_names.front() = c.link_renamed;
    }
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    // Under the name its record has, composed.
    const std::string given_back = platform::nfc(c.name);
    std::map<std::string, std::string> after{{given_back, c.downloaded ? "two" : "one"}};
    if (c.edited) after[conflict_name("a", ".txt")] = "one, edited";
    for (const std::string& link : link_names) after[link] = "one";
    EXPECT_EQ(disk(), after);
    std::error_code ec;
    EXPECT_EQ(fs::hard_link_count(root_ / given_back, ec), 1u + c.links.size());
    EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
    EXPECT_EQ(calls_matching("PATCH").size(), c.link_renamed.empty() ? 0u : 1u);
    ASSERT_TRUE(service_.file(id).has_value());
    EXPECT_EQ(platform::nfc(service_.file(id)->name), given_back);
    for (std::size_t i = 0; i < link_ids.size(); ++i) EXPECT_EQ(service_.file(link_ids[i])->name, link_names[i]);
  }
}

// An aside name says which name the file stepped aside from; a saved name that only begins with it
// is one the file had before the user renamed it, which must not come back.
TEST_F(EngineRun, AFileLeftAsideGetsTheNameItSteppedAsideFromNotALongerSavedOne) {
  write("a.txt.bak", "one");
  ASSERT_TRUE(run());
  const std::int64_t id = *saved_id("a.txt.bak");
  memory_ = {};  // renamed to a.txt, then set aside from that name by a process that was killed
  fs::rename(root_ / "a.txt.bak", root_ / aside_name("a.txt", 999, 7));
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"a.txt", "one"}}));
  EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
  ASSERT_TRUE(service_.file(id).has_value());
  EXPECT_EQ(service_.file(id)->name, "a.txt");
}

// The same files in the sync folder of a process that still runs are its own: its temporary
// download and the file it has set aside stay where they are.
TEST_F(EngineRun, WhatARunningProcessSetAsideOrDownloadsIsLeftAlone) {
  const std::int64_t id = service_.add_file("a.txt", "one");
  ASSERT_TRUE(run());
  memory_ = {};
  settings_.process_running = [](std::int64_t pid) { return pid == 31; };
  const std::string aside = aside_name("a.txt", 31, 0);
  const std::string temp = ".~korvi-31-1714745220000-5";
  fs::rename(root_ / "a.txt", root_ / aside);
  write(temp, "partial");
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(read(aside), "one");
  EXPECT_EQ(read(temp), "partial");
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
  EXPECT_TRUE(service_.file(id).has_value());
  fs::remove(root_ / aside);
  fs::remove(root_ / temp);
}

// A rename by hard link and unlink that was killed between the two leaves the file under its old
// name and its new one; the next run finishes the move by dropping the old name instead of moving
// the file on to a numbered name, or leaving it there, and uploading the other name as a new file.
// The move was one the service asked for, or the file giving up a numbered name for its own.
TEST_F(EngineRun, AMoveKilledBetweenItsLinkAndItsUnlinkEndsUnderTheNewName) {
  for (const bool renamed_at_service : {true, false}) {
    for (const bool flags : {false, true}) {
      SCOPED_TRACE(std::string(renamed_at_service ? "renamed at the service" : "own name") +
                   (flags ? ", flags" : ", no flags"));
      start_over();
      for (const auto& file : service_.files()) service_.delete_file(file.id);
      std::optional<WithoutRenameFlags> file_system;
      if (!flags) file_system.emplace(false);
      const std::int64_t id = service_.add_file("a.txt", "one");
      ASSERT_TRUE(run());
      memory_ = {};
      std::string wanted = "a.txt";
      if (renamed_at_service) {
        wanted = "a2.txt";
        service_.move_file(id, wanted, std::nullopt);
      } else {
        // It came down under a numbered name while its own was taken.
        fs::rename(root_ / "a.txt", root_ / "a (2).txt");
        state_.files.at(id).local_name = "a (2).txt";
      }
      fs::create_hard_link(root_ / state_.files.at(id).local_name, root_ / wanted);
      auto outcome = run();
      ASSERT_TRUE(outcome) << error_message(outcome.error());
      EXPECT_THAT(outcome->problems, IsEmpty());
      EXPECT_EQ(disk(), (std::map<std::string, std::string>{{wanted, "one"}}));
      std::error_code ec;
      EXPECT_EQ(fs::hard_link_count(root_ / wanted, ec), 1u);
      EXPECT_EQ(state_.files.at(id).local_name, wanted);
      EXPECT_EQ(service_.files().size(), 1u);
      EXPECT_THAT(calls_matching("PATCH"), IsEmpty());
    }
  }
}

TEST_F(EngineRun, UploadNeverSendsWhatALinkPointsTo) {
  write("a.txt", "mine");
  const auto status = regular_file_status(root_ / "a.txt");
  ASSERT_TRUE(status);
  std::ofstream(base_ / "secret") << "four";
  fs::remove(root_ / "a.txt");
  fs::create_symlink(base_ / "secret", root_ / "a.txt");
  set_mtime("a.txt", status->mtime_ms);

  RunContext ctx = context(Tree{});
  std::vector<UploadJob> jobs{UploadJob{UploadJob::Kind::kCreate, std::nullopt, 0, 0, "a.txt", "a.txt", *status}};
  UploadShared shared(jobs.size());
  shared.jobs = &jobs;
  shared.ctx = &ctx;
  upload_worker(shared);
  EXPECT_TRUE(shared.changed_meanwhile.load());
  EXPECT_FALSE(shared.slots[0].result.has_value());
  EXPECT_THAT(service_.calls(), IsEmpty());
}

// Passes every call on to `inner`; `before_upload` runs just before an upload is handed over, after
// every check the engine itself makes.
class HookedApi final : public SyncApi {
 public:
  explicit HookedApi(SyncApi& inner) : inner_(inner) {}
  std::function<void()> before_upload = [] {};
  std::function<void()> before_patch_file = [] {};

  std::function<void()> after_download = [] {};

  std::expected<std::string, SyncError> download(const RemoteFile& file, ByteSink& out) override {
    auto downloaded = inner_.download(file, out);
    after_download();
    return downloaded;
  }
  std::expected<FileAndDigest, SyncError> create_file(const fs::path& path, const std::string& name, std::uint64_t size,
                                                      std::optional<std::int64_t> folder_id,
                                                      const LocalFileIdentity& expected) override {
    before_upload();
    return inner_.create_file(path, name, size, folder_id, expected);
  }
  std::expected<FileAndDigest, SyncError> new_version(const fs::path& path, const std::string& name, std::uint64_t size,
                                                      std::int64_t id, std::int64_t base_version,
                                                      const LocalFileIdentity& expected) override {
    before_upload();
    return inner_.new_version(path, name, size, id, base_version, expected);
  }
  std::expected<RemoteFile, SyncError> patch_file(std::int64_t id, const std::string& name,
                                                  std::optional<std::int64_t> folder_id) override {
    before_patch_file();
    return inner_.patch_file(id, name, folder_id);
  }
  std::expected<void, SyncError> delete_file(std::int64_t id, std::int64_t version) override {
    return inner_.delete_file(id, version);
  }
  std::expected<RemoteFolder, SyncError> create_folder(const std::string& name,
                                                       std::optional<std::int64_t> parent_id) override {
    return inner_.create_folder(name, parent_id);
  }
  std::expected<RemoteFolder, SyncError> patch_folder(std::int64_t id, const std::string& name,
                                                      std::optional<std::int64_t> parent_id) override {
    return inner_.patch_folder(id, name, parent_id);
  }
  std::expected<void, SyncError> delete_folder(std::int64_t id) override { return inner_.delete_folder(id); }
  std::expected<RestoreBody, SyncError> restore(const std::vector<std::int64_t>& file_ids,
                                                const std::vector<std::int64_t>& folder_ids) override {
    return inner_.restore(file_ids, folder_ids);
  }

 private:
  SyncApi& inner_;
};

// The swap lands after the engine's own look at the file: only the client's check of the file it
// opened stands between it and the service.
// Where names cannot be exchanged, the user's file steps aside for the download; when the download
// then cannot take the name, the file takes its own name back, whole, however long it is (its
// aside name keeps only what fits).
TEST_F(EngineRun, AFileThatSteppedAsideGetsItsWholeNameBack) {
  const std::string name = std::string(240, 'n') + ".txt";
  const WithoutRenameFlags file_system(false);
  const std::int64_t id = service_.add_file(name, "one");
  ASSERT_TRUE(run());
  const auto status = regular_file_status(root_ / name);
  ASSERT_TRUE(status);
  service_.update_file(id, "two");
  auto tree = api_.fetch_tree(std::nullopt);
  ASSERT_TRUE(tree);
  HookedApi hooked(api_);
  hooked.after_download = [&] {
    for (const auto& item : fs::directory_iterator(root_)) {
      if (temp_download_owner(item.path().filename().string())) fs::remove(item.path());
    }
  };
  RunContext ctx = context(*tree);
  ctx.api = &hooked;
  const ExpectedTarget expected{status->size, status->mtime_ms, status->device, status->inode};
  auto placed = download_into_place(ctx, ctx.remote_files.at(id), root_ / name, name, expected);
  ASSERT_TRUE(placed);
  EXPECT_FALSE(placed->has_value());
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{name, "one"}}));
}

TEST_F(EngineRun, UploadNeverSendsAFileSwappedInAfterTheCheck) {
  struct Case {
    std::string what;
    std::function<void(EngineRun&)> swap;
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [](EngineRun& t) {
         fs::remove(t.root_ / "a.txt");
         fs::create_symlink(t.base_ / "secret", t.root_ / "a.txt");
       }},
      {"another file of the same size", [](EngineRun& t) { fs::rename(t.base_ / "secret", t.root_ / "a.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    write("a.txt", "mine");
    std::ofstream(base_ / "secret") << "four";
    HookedApi hooked(api_);
    hooked.before_upload = [&] { c.swap(*this); };
    auto outcome = run({}, [&](RunContext& ctx) { ctx.api = &hooked; });
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_THAT(service_.files(), IsEmpty());
    for (const auto& call : service_.calls()) EXPECT_FALSE(call.storage) << call.method << " " << call.path;
    EXPECT_THAT(state_.files, IsEmpty());
    ASSERT_EQ(outcome->problems.size(), 1u);
    EXPECT_EQ(outcome->problems[0].path, "a.txt");
    EXPECT_EQ(outcome->problems[0].code, "local");
  }
}

TEST_F(EngineRun, ProgressNamesEachTransferAndEndsWithNone) {
  service_.add_file("down.txt", "down");
  write("up.txt", "up");
  std::vector<std::optional<std::string>> reported;
  std::mutex mu;
  auto outcome = run({}, [&](RunContext& ctx) {
    ctx.report_progress = [&](std::optional<std::string> name) {
      std::lock_guard lock(mu);
      reported.push_back(std::move(name));
    };
  });
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(reported, (std::vector<std::optional<std::string>>{"down.txt", "up.txt", std::nullopt}));
}

TEST_F(EngineRun, RunEndingErrorsEndTheRunWithoutTheEndReport) {
  struct Case {
    std::string what;
    std::function<void(EngineRun&)> after_fetch;
    std::function<bool(const SyncError&)> is_expected;
  };
  const Case cases[] = {
      {"the key was revoked", [](EngineRun& t) { t.service_.set_token("another"); },
       [](const SyncError& e) { return std::holds_alternative<Revoked>(e); }},
      {"the account was paused", {}, [](const SyncError& e) { return std::holds_alternative<Stopped>(e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    service_.set_token("test-token");
    write("up.txt", "up");
    bool ended_with_none = false;
    auto outcome = run([&] { if (c.after_fetch) c.after_fetch(*this); },
                       [&](RunContext& ctx) {
                         ctx.report_progress = [&](std::optional<std::string> name) {
                           ended_with_none = ended_with_none || !name;
                         };
                         if (!c.after_fetch) ctx.should_stop = [] { return true; };
                       });
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(c.is_expected(outcome.error())) << error_code(outcome.error());
    EXPECT_FALSE(ended_with_none);
    EXPECT_THAT(service_.files(), IsEmpty());
  }
  service_.set_token("test-token");
}

TEST_F(EngineRun, ExcludedFolderNotHereIsForgottenAndARefusedTrashIsAProblem) {
  const std::int64_t gone = service_.add_folder("Gone");
  service_.add_file("g.txt", "g", gone);
  const std::int64_t stuck = service_.add_folder("Stuck");
  service_.add_file("s.txt", "s", stuck);
  ASSERT_TRUE(run());
  // "Gone" leaves this computer by the user's hand (not seen as a deletion: it is excluded now).
  fs::remove_all(root_ / "Gone");
  trash_->refuse_path(root_ / "Stuck");
  excluded_ = {gone, stuck};
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_EQ(trash_->requests(), std::vector<fs::path>{root_ / "Stuck"});
  EXPECT_FALSE(state_.folders.contains(gone));
  EXPECT_TRUE(state_.folders.contains(stuck));
  EXPECT_EQ(read("Stuck/s.txt"), "s");
  ASSERT_EQ(outcome->problems.size(), 1u);
  EXPECT_EQ(outcome->problems[0].path, "Stuck");
  EXPECT_EQ(outcome->problems[0].code, "local");
  EXPECT_TRUE(outcome->more_work);
  EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
}

// A service name that sync does not ignore can still have an ignored local form. Such a file
// would never be seen again by a scan: taken for deleted here, it would be deleted at the service.
TEST_F(EngineRun, ServiceFileWhoseLocalNameIsIgnoredIsNeitherFetchedNorDeleted) {
  const std::string names[] = {
      ".\x01notes",                               // "._notes"
      ".DS/Store",                                // ".DS_Store"
      "./",                                       // "._"
      std::string(251, 'a') + ".tmp and more.",  // cut to 255 bytes, it ends in ".tmp"
  };
  const std::int64_t docs = service_.add_folder("Docs");
  std::vector<std::int64_t> ignored;
  for (const std::string& name : names) {
    ignored.push_back(service_.add_file(name, "at the service"));
    ignored.push_back(service_.add_file(name, "in a folder", docs));
  }
  // A synced file that the service renames to such a name while it is deleted here.
  const std::int64_t known = service_.add_file("old.txt", "v1");
  ASSERT_TRUE(run());
  ASSERT_EQ(read("old.txt"), "v1");
  fs::remove(root_ / "old.txt");
  service_.move_file(known, ".\x01old", std::nullopt);
  service_.update_file(known, "v2");

  // Three runs, each 5 s after the last: well past the grace period of a missing file.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
    for (const std::string& call : calls_matching("GET")) EXPECT_EQ(call.find("/content"), std::string::npos) << call;
  }
  EXPECT_THAT(disk(), IsEmpty());
  EXPECT_THAT(trash_->requests(), IsEmpty());
  for (const std::int64_t id : ignored) {
    EXPECT_FALSE(state_.files.contains(id)) << id;
    EXPECT_TRUE(service_.file(id)) << id;
  }
  ASSERT_TRUE(service_.file(known));
  EXPECT_EQ(service_.file(known)->content, "v2");
}

// A saved state from before may hold such a file, placed under its ignored local name: no scan
// sees it, but it is there, so it is not deleted at the service.
TEST_F(EngineRun, SavedFileUnderAnIgnoredLocalNameIsNotDeletedAtTheService) {
  const std::int64_t id = service_.add_file(".\x01notes", "mine");
  write("._notes", "mine");
  const auto status = regular_file_status(root_ / "._notes");
  ASSERT_TRUE(status);
  state_.files[id] = FileState{std::nullopt, ".\x01notes", "._notes", 1, status->size, status->mtime_ms,
                               platform::sha256_hex("mine"), file_identity(root_ / "._notes")};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
  }
  EXPECT_TRUE(service_.file(id));
  EXPECT_EQ(read("._notes"), "mine");
}

// A folder swapped for another one between being found and being listed shows nothing of what it
// held: it is unreadable in that scan, and nothing below it counts as deleted here.
TEST_F(EngineRun, FolderSwappedDuringTheScanLosesNothingBelowIt) {
  const std::int64_t docs = service_.add_folder("Docs");
  const std::int64_t id = service_.add_file("a.txt", "a", docs);
  ASSERT_TRUE(run());
  ASSERT_EQ(read("Docs/a.txt"), "a");
  // A folder the scan never lists, swapped with "Docs" each time a walk is about to list it.
  fs::create_directory(root_ / "._swap");
  settings_.scan_hooks.before_listing = [&](std::string_view path) {
    if (path != "Docs") return;
    ASSERT_EQ(::renameat2(AT_FDCWD, (root_ / "Docs").c_str(), AT_FDCWD, (root_ / "._swap").c_str(),
                          RENAME_EXCHANGE),
              0);
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto outcome = run();
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_THAT(calls_matching("DELETE"), IsEmpty());
    EXPECT_EQ(outcome->problems, (std::vector<Problem>{{"Docs", "unreadable", std::string(kUnreadableMessage)}}));
    EXPECT_THAT(outcome->holds, IsEmpty());
  }
  settings_.scan_hooks = {};
  EXPECT_THAT(trash_->requests(), IsEmpty());
  EXPECT_TRUE(service_.file(id));
  EXPECT_TRUE(state_.files.contains(id));
}

// While the sync folder's items cannot be read, an excluded folder the scan cannot see may still be
// there: it stays saved, and is not met as a new local folder (a synced duplicate) once it can be
// read again.
TEST_F(EngineRun, ExcludedFolderIsKeptWhileItsPlaceCannotBeRead) {
  const std::int64_t old = service_.add_folder("Old");
  service_.add_file("a.txt", "a", old);
  ASSERT_TRUE(run());
  ASSERT_EQ(read("Old/a.txt"), "a");
  excluded_ = {old};
  // The runs below are made by a user whom permissions bind; everything they touch is theirs.
  ::lchown(base_.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId);
  for (const auto& item : fs::recursive_directory_iterator(base_)) {
    ::lchown(item.path().c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId);
  }
  service_.clear_calls();
  const std::string report = test_support::run_unprivileged([&] {
    std::string out;
    const auto saved = [&] { return std::string(state_.folders.contains(old) ? "saved" : "forgotten"); };
    // Listed, but the status of nothing in it can be read.
    ::chmod(root_.c_str(), 0600);
    auto blind = run();
    out += (blind ? "" : error_message(blind.error()) + " ") + saved() + "\n";
    ::chmod(root_.c_str(), 0755);
    auto seeing = run();
    out += (seeing ? "" : error_message(seeing.error()) + " ") + saved() + "\n";
    for (const fs::path& trashed : trash_->moved()) out += "trashed " + fs::relative(trashed, root_).string() + "\n";
    return out;
  });
  ::chmod(root_.c_str(), 0755);
  EXPECT_EQ(report, "saved\nforgotten\ntrashed Old\n");
  EXPECT_THAT(calls_matching("POST"), IsEmpty());
  EXPECT_EQ(service_.folders().size(), 1u);
  EXPECT_EQ(service_.files().size(), 1u);
}

TEST_F(EngineRun, StorageFullBlocksUploadsForTenMinutes) {
  write("a.txt", "a");
  service_.add_fault({.method = "POST", .path = "/api/documents-sync/v1/uploads"},
                     Fault::error(507, "storage_full", "No room left."));
  auto first = run();
  ASSERT_TRUE(first) << error_message(first.error());
  EXPECT_EQ(first->problems, (std::vector<Problem>{{"a.txt", "storage_full", "No room left."}}));

  // Waiting files are neither tried nor reported while the block lasts (the fixture moves the
  // clock 5 s before each run).
  clock_.advance(std::chrono::seconds(585));
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_THAT(second->problems, IsEmpty());
  EXPECT_THAT(service_.api_calls(), IsEmpty());

  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(run());
  EXPECT_TRUE(service_.file_at("a.txt"));
  EXPECT_TRUE(saved_id("a.txt"));
}

// The first run in a process clears the temporary downloads a killed process left anywhere in the
// sync folder; this process's own and a user's files of similar names stay, and so does what
// arrives later (the next start clears it).
TEST_F(EngineRun, FirstRunRemovesTheTemporaryDownloadsOfOtherProcesses) {
  service_.add_folder("docs");
  ASSERT_TRUE(run());
  const std::vector<std::string> stale = {".~korvi-17-1714745220000-3", "docs/.~korvi-99999-1-0"};
  const std::vector<std::string> kept = {".~korvi-4242-1714745220000-0", ".~korvi-17-1-2.part",
                                         "docs/.~korvi-17-x-0", "docs/notes .~korvi-17-1-2"};
  memory_ = {};
  for (const auto& rel : stale) write(rel, "partial");
  for (const auto& rel : kept) write(rel, "keep");
  fs::create_directories(root_ / ".~korvi-18-1-1");  // a folder is never taken for a download
  fs::create_symlink(root_ / "docs", root_ / ".~korvi-19-1-1");
  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  for (const auto& rel : stale) EXPECT_FALSE(exists(rel)) << rel;
  for (const auto& rel : kept) EXPECT_EQ(read(rel), "keep") << rel;
  EXPECT_TRUE(fs::is_directory(root_ / ".~korvi-18-1-1"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".~korvi-19-1-1"));

  write(stale[0], "partial");
  ASSERT_TRUE(run());
  EXPECT_TRUE(exists(stale[0]));
  for (const auto& rel : kept) fs::remove(root_ / rel);
  fs::remove(root_ / stale[0]);
  fs::remove(root_ / ".~korvi-18-1-1");
  fs::remove(root_ / ".~korvi-19-1-1");
}

// The web user deletes folder "media" and makes a new "media" before sync sees either. The new
// folder may come down under a numbered name while the old one is still here; once the old one is
// in the Trash, the new folder takes its own name, and nothing is renamed at the service for it.
TEST_F(EngineRun, FolderRemadeOnTheWebTakesItsOwnNameOnceTheOldOneIsGone) {
  const std::int64_t old_media = service_.add_folder("media");
  service_.add_file("a.txt", "old", old_media);
  ASSERT_TRUE(run());
  ASSERT_EQ(read("media/a.txt"), "old");

  service_.delete_folder(old_media);
  const std::int64_t new_media = service_.add_folder("media");
  service_.add_file("b.txt", "new", new_media);
  run_quietly_until_done();
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"media/b.txt", "new"}}));
  EXPECT_EQ(state_.folders.at(new_media).local_name, "media");
  EXPECT_FALSE(exists("media (2)"));
  EXPECT_EQ(service_.folders().size(), 1u);
  EXPECT_THAT(trash_->requests(), Contains(root_ / "media"));
}

// Likewise a file: doc.txt arrives as "doc (2).txt" beside Doc.txt (one key); once Doc.txt is
// deleted in the web application and so here, the other takes its own name, with no rename sent.
TEST_F(EngineRun, FileUnderANumberedNameTakesItsOwnNameOnceItIsFree) {
  const std::int64_t first = service_.add_file("Doc.txt", "first");
  const std::int64_t second = service_.add_file("doc.txt", "second");
  ASSERT_TRUE(run());
  ASSERT_EQ(read("doc (2).txt"), "second");

  service_.delete_file(first);
  run_quietly_until_done();
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"doc.txt", "second"}}));
  EXPECT_EQ(state_.files.at(second).local_name, "doc.txt");
  EXPECT_EQ(service_.file(second)->name, "doc.txt");
}

// A download that does not fit on the disk is that file's local problem, with the system's text:
// the run goes on, so a small local file still goes up, and nothing of the download is left. The
// sync folder is a small file system of its own (root only; skipped elsewhere).
TEST_F(EngineRun, FullDiskIsALocalProblemOfTheDownloadAndTheRunGoesOn) {
  if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root_};
  service_.add_file("big.bin", std::string(1 << 20, 'b'));
  write("note.txt", std::string(300, 'n'));

  auto outcome = run();
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  ASSERT_EQ(outcome->problems.size(), 1u);
  EXPECT_EQ(outcome->problems[0].path, "big.bin");
  EXPECT_EQ(outcome->problems[0].code, "local");
  EXPECT_THAT(outcome->problems[0].message, ::testing::HasSubstr("No space left on device"));
  const auto uploaded = service_.file_at("note.txt");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->content, std::string(300, 'n'));
  EXPECT_EQ(disk(), (std::map<std::string, std::string>{{"note.txt", std::string(300, 'n')}}));
}

// The deletion step may go on with the scan the run began with. A file deleted in the web
// application but edited here after that scan is not moved to the Trash: the edit goes up as a new
// file.
TEST_F(EngineRun, FileEditedAfterTheScanIsNotTrashedForAWebDeletion) {
  const std::int64_t gone = service_.add_file("gone.txt", "old");
  service_.add_file("moved.txt", "m");
  ASSERT_TRUE(run());
  service_.delete_file(gone);
  fs::rename(root_ / "moved.txt", root_ / "renamed.txt");  // a patch_file in the move phase
  HookedApi hooked(api_);
  hooked.before_patch_file = [&] { write("gone.txt", "edited after the scan", kNow - 30'000); };
  auto outcome = run({}, [&](RunContext& ctx) { ctx.api = &hooked; });
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  EXPECT_THAT(trash_->requests(), IsEmpty());
  EXPECT_EQ(read("gone.txt"), "edited after the scan");
  ASSERT_TRUE(run());
  const auto uploaded = service_.file_at("gone.txt");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->content, "edited after the scan");
}


// A new service file meets an untracked local file of its name, judged the same by size and time
// (the service gave no checksum). The file phase may go on with the scan the run began with: a file
// edited after that scan is judged as it is now, so the edit is never taken for the service's
// content (it would then never go up, and the next version from the service would replace it).
TEST_F(EngineRun, UntrackedFileEditedAfterTheScanIsNotAdoptedAsTheServiceFile) {
  service_.add_file("moved.txt", "m");
  ASSERT_TRUE(run());
  write("a.txt", "local");
  const std::int64_t id = service_.add_file("a.txt", "a-srv", std::nullopt, "2024-05-03T14:06:00Z");
  fs::rename(root_ / "moved.txt", root_ / "renamed.txt");  // a patch_file in the move phase
  HookedApi hooked(api_);
  hooked.before_patch_file = [&] { write("a.txt", "edited after the scan", kNow - 30'000); };
  auto outcome = run({}, [&](RunContext& ctx) {
    ctx.api = &hooked;
    ctx.remote_files.at(id).sha256.reset();
  });
  ASSERT_TRUE(outcome) << error_message(outcome.error());
  ASSERT_TRUE(run());
  service_.update_file(id, "a-srv v2");
  ASSERT_TRUE(run());
  ASSERT_TRUE(run());
  std::vector<std::string> copies;
  for (const auto& [path, content] : disk()) {
    if (content == "edited after the scan") copies.push_back(path);
  }
  EXPECT_EQ(copies, std::vector<std::string>{conflict_name("a", ".txt")});
  EXPECT_EQ(read("a.txt"), "a-srv v2");
}

// Many files renamed, moved, deleted, edited and added on both sides between two runs, under names
// that share a key (case, composition), long names and names the service reuses: the passes forget
// and add saved files and service records while they go along them, and once the runs settle both
// sides hold the same contents and a further run has nothing to do.
TEST_F(EngineRun, ManyChangesOnBothSidesSettleToTheSameFiles) {
  const std::int64_t a = service_.add_folder("A");
  const std::int64_t deep = service_.add_folder("Deep", a);
  const std::int64_t b = service_.add_folder("B");
  const std::vector<std::optional<std::int64_t>> folder_ids{std::nullopt, a, deep, b};
  const std::vector<std::string> folder_paths{"", "A", "A/Deep", "B"};
  const std::vector<std::string> names{"n.txt",          "N.txt",      "caf\xC3\xA9.txt",
                                       "cafe\xCC\x81.txt", "x y.md",     std::string(240, 'l') + ".txt",
                                       "z",              "report.txt", "Report (1).txt",
                                       "data.bin"};
  int made = 0;
  const auto fresh_content = [&] {
    ++made;
    return "content " + std::to_string(made) + std::string(static_cast<std::size_t>(made % 7), '+');
  };
  for (int i = 0; i < 40; ++i) {
    service_.add_file("f" + std::to_string(i) + ".txt", fresh_content(), folder_ids[i % folder_ids.size()]);
  }
  run_quietly_until_done();
  ASSERT_EQ(disk().size(), 40u);

  for (const unsigned seed : {7u, 11u, 23u, 42u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const auto new_name = [&] {
      return pick(3) == 0 ? names[pick(names.size())] : "g" + std::to_string(random() % 1000) + ".txt";
    };
    int local_deletions = 0;
    int service_deletions = 0;
    for (int step = 0; step < 30; ++step) {
      const std::int64_t mtime = clock_.unix_millis() - 30'000 - step;
      if (pick(2) == 0) {
        const auto files = disk();
        if (files.empty()) continue;
        auto it = files.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(files.size())));
        const std::string& path = it->first;
        const std::size_t folder = pick(folder_paths.size());
        const std::string target = (folder_paths[folder].empty() ? "" : folder_paths[folder] + "/") + new_name();
        switch (pick(4)) {
          case 0:
            if (!exists(target)) fs::rename(root_ / path, root_ / target);
            break;
          case 1:
            if (local_deletions < 3) {
              fs::remove(root_ / path);
              ++local_deletions;
            }
            break;
          case 2: write(path, fresh_content(), mtime); break;
          default:
            if (!exists(target)) write(target, fresh_content(), mtime);
        }
      } else {
        const auto files = service_.files();
        if (files.empty()) continue;
        const test_support::FakeFile& file = files[pick(files.size())];
        const auto folder = folder_ids[pick(folder_ids.size())];
        switch (pick(4)) {
          case 0: service_.move_file(file.id, new_name(), folder); break;
          case 1:
            if (service_deletions < 3) {
              service_.delete_file(file.id);
              ++service_deletions;
            }
            break;
          case 2: service_.update_file(file.id, fresh_content()); break;
          default: service_.add_file(new_name(), fresh_content(), folder);
        }
      }
    }

    // A few files edited on both sides: each leaves a conflict copy and is forgotten mid-pass.
    int conflicts = 0;
    for (const auto& [id, saved] : state_.files) {
      if (conflicts == 3) break;
      std::string path = saved.local_name;
      for (auto parent = saved.folder_id; parent;) {
        const FolderState& folder = state_.folders.at(*parent);
        path = folder.local_name + "/" + path;
        parent = folder.parent_id;
      }
      const auto there = service_.file(id);
      if (!there || there->deleted || !exists(path) || pick(2) == 0) continue;
      write(path, fresh_content(), clock_.unix_millis() - 40'000);
      service_.update_file(id, fresh_content());
      ++conflicts;
    }
    bool settled = false;
    for (int i = 0; i < 8 && !settled; ++i) {
      auto outcome = run();
      ASSERT_TRUE(outcome) << error_message(outcome.error());
      EXPECT_THAT(outcome->problems, IsEmpty());
      EXPECT_THAT(outcome->holds, IsEmpty());
      settled = !outcome->more_work;
    }
    ASSERT_TRUE(settled);
    auto quiet = run();
    ASSERT_TRUE(quiet) << error_message(quiet.error());
    EXPECT_THAT(service_.api_calls(), IsEmpty());

    std::vector<std::string> here;
    for (const auto& [path, content] : disk()) here.push_back(content);
    std::vector<std::string> there;
    for (const test_support::FakeFile& file : service_.files()) there.push_back(file.content);
    std::sort(here.begin(), here.end());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(here, there);
    EXPECT_EQ(state_.files.size(), there.size());
  }
}

}  // namespace
}  // namespace file_sync

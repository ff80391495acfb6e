// Crashes as a routine event: for each scenario, the engine runs in a child process that a
// preloaded library ends at its N-th file-system change (before the change, after it, or half-way
// through a write), for every N the scenario makes (a sample of them unless KORVI_CRASH_FULL=1), and
// is then run again to the end. Afterwards every version a user wrote still exists (here, at the
// service, among its deleted items, or in the Trash), both sides hold the same tree, no temporary
// file is left, the service saw no deletion and no rename that no user asked for, and no conflict
// copy holds a version that nobody edited on this computer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_sync_service.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;
using test_support::FakeSyncService;

enum class Mode { kBefore, kAfter, kHalf };
constexpr const char* kModeNames[] = {"before", "after", "half"};
constexpr int kCrashed = 99;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One trial's world: the fake service and a folder holding the sync folder, the state and the Trash
// (all of it below `base`, where the changes are counted), with the driver's reports beside it.
struct World {
  FakeSyncService service;
  fs::path outer;
  fs::path base;

  World() {
    std::string pattern = (fs::temp_directory_path() / "korvi-crash-XXXXXX").string();
    outer = ::mkdtemp(pattern.data());
    base = outer / "w";
    fs::create_directories(base / "Korvi");
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(outer, ignored);
  }
  fs::path root() const { return base / "Korvi"; }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << content;
  }

  // Runs the driver, ended at change `crash_at` (0: never) in `mode`. The exit status, or -1 when it
  // did not end within the deadline.
  // Renames behave as on a file system without renameat2's flags: a download then takes a file's
  // place in steps, with the user's file set aside for a moment.
  bool no_rename_flags = false;

  int drive(long crash_at = 0, Mode mode = Mode::kBefore) {
    const std::string count_file = (outer / "count").string();
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + KORVI_CRASH_SHIM, "KORVI_CRASH_ROOT=" + base.string(),
        "KORVI_CRASH_AT=" + std::to_string(crash_at), std::string("KORVI_CRASH_MODE=") + kModeNames[int(mode)],
        "KORVI_CRASH_COUNT_FILE=" + count_file, "PATH=/usr/bin:/bin"};
    if (const char* trace = std::getenv("KORVI_CRASH_TRACE")) env.push_back(std::string("KORVI_CRASH_TRACE=") + trace);
    if (no_rename_flags) env.push_back("KORVI_CRASH_NO_RENAME_FLAGS=1");
    std::vector<std::string> args = {KORVI_CRASH_DRIVER, base.string(), service.api_base(), service.token()};
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    for (auto& a : args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    const std::string err = (outer / "stderr").string();
    // Everything the child needs is made before the fork: this process has threads (the service).
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  long changes_counted() const { return std::atol(read_all(outer / "count").c_str()); }
  std::string driver_errors() const { return read_all(outer / "stderr"); }
};

// What a scenario's users did, for the checks.
struct Expect {
  std::vector<std::string> versions;      // every content a user wrote that must survive
  std::set<std::string> allowed_renames;  // "files/{id}" or "folders/{id}" a user renamed or moved
  bool sides_agree = true;                // false while a held deletion keeps the sides apart
  // Folders a user renamed after the kill, old name -> new name. The service folder may be renamed
  // to the new name; or, when the service's folder was still empty and the local one already held
  // new files, deleted there and made anew (a folder found only by its identity counts as the same
  // only when it still looks like the saved one), which loses nothing.
  std::map<std::string, std::string> renamed_after_kill = {};
  // The versions a user wrote on this computer: a conflict copy holds one of them, never a version
  // that nobody edited here.
  std::set<std::string> edited_here = {};
};

struct Scenario {
  std::string name;
  std::function<void(World&)> start;    // the synced point the scenario starts from
  std::function<Expect(World&)> change;  // what the users change before the run that is killed
  // What a user does between the kill and the next start.
  std::function<void(World&)> after_kill = [](World&) {};
  bool no_rename_flags = false;
  // Small enough to be killed at every change in every mode also in the sample that CI runs.
  bool every_point = false;
};

std::string big_content() {
  std::string out(3 << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

std::vector<Scenario> scenarios() {
  const auto edits_start = [](World& w) {
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) w.service.add_file(name, std::string(name) + " 1");
  };
  const auto edits_change = [](World& w) {
    w.write("x.txt", "x here");
    w.service.update_file(w.service.file_at("x.txt")->id, "x there");
    w.write("y.txt", "y here");
    w.service.update_file(w.service.file_at("z.txt")->id, "z there");
    return Expect{{"x here", "x there", "y here", "z there"}, {}, true, {}, {"x here", "y here"}};
  };
  // A name so long that a file's aside name keeps only the start of it.
  const std::string long_name = std::string(240, 'n') + ".txt";
  return {
      {"first sync both ways", [](World&) {},
       [](World& w) {
         w.service.add_file("a.txt", "web a");
         w.service.add_file("b.txt", "web b", w.service.add_folder("docs"));
         w.write("c.txt", "local c");
         w.write("pics/d.txt", "local d");
         return Expect{{"web a", "web b", "local c", "local d"}, {}, true, {{"pics", "pictures"}}};
       },
       // The folder made here is renamed while sync is not running, perhaps after it was made at
       // the service: it must end up once, under its new name.
       [](World& w) { fs::rename(w.root() / "pics", w.root() / "pictures"); }},
      {"edits on both sides", edits_start, edits_change},
      {"edits on both sides, renames without flags", edits_start, edits_change, [](World&) {}, true},
      {"a rename at the service, renames without flags", [](World& w) { w.service.add_file("a.txt", "a"); },
       [](World& w) {
         w.service.move_file(w.service.file_at("a.txt")->id, "a2.txt", std::nullopt);
         return Expect{{"a"}, {}, true};
       },
       [](World&) {}, true, true},
      {"a new version at the service, renames without flags", [](World& w) { w.service.add_file("c.txt", "c 1"); },
       [](World& w) {
         w.service.update_file(w.service.file_at("c.txt")->id, "c 2");
         return Expect{{"c 2"}, {}, true};
       },
       [](World&) {}, true, true},
      {"a new version of a long name at the service, renames without flags",
       [long_name](World& w) { w.service.add_file(long_name, "l 1"); },
       [long_name](World& w) {
         w.service.update_file(w.service.file_at(long_name)->id, "l 2");
         return Expect{{"l 2"}, {}, true};
       },
       [](World&) {}, true, true},
      {"local renames",
       [](World& w) {
         w.service.add_file("a.txt", "a");
         w.service.add_file("r.txt", "r", w.service.add_folder("docs"));
       },
       [](World& w) {
         fs::rename(w.root() / "a.txt", w.root() / "a2.txt");
         fs::rename(w.root() / "docs", w.root() / "docs2");
         return Expect{{"a", "r"},
                       {fmt::format("files/{}", w.service.file_at("a.txt")->id),
                        fmt::format("folders/{}", w.service.folder_at("docs")->id)},
                       true};
       }},
      {"a download of a few MiB", [](World&) {},
       [](World& w) {
         w.service.add_file("big.bin", big_content());
         w.write("s.txt", "small");
         return Expect{{big_content(), "small"}, {}, true};
       }},
      {"a held deletion",
       [](World& w) {
         for (int i = 0; i < 10; ++i) w.service.add_file(fmt::format("h{}.txt", i), fmt::format("h{}", i));
       },
       [](World& w) {
         Expect expect{{}, {}, false};
         for (int i = 0; i < 10; ++i) {
           fs::remove(w.root() / fmt::format("h{}.txt", i));
           expect.versions.push_back(fmt::format("h{}", i));
         }
         return expect;
       }},
  };
}

// Relative path -> content of the regular files below `dir`; folders map to "/".
std::map<std::string, std::string> tree_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(item.path(), dir).string();
    if (item.is_symlink()) continue;
    if (item.is_directory()) out[rel] = "/";
    if (item.is_regular_file()) out[rel] = read_all(item.path());
  }
  return out;
}

std::map<std::string, std::string> service_tree(const FakeSyncService& service) {
  std::map<std::int64_t, test_support::FakeFolder> folders;
  for (const auto& folder : service.folders()) folders[folder.id] = folder;
  const std::function<std::string(std::optional<std::int64_t>)> path_of = [&](std::optional<std::int64_t> id) {
    if (!id || !folders.contains(*id)) return std::string();
    const std::string parent = path_of(folders[*id].parent_id);
    return parent.empty() ? folders[*id].name : parent + "/" + folders[*id].name;
  };
  std::map<std::string, std::string> out;
  for (const auto& [id, folder] : folders) out[path_of(id)] = "/";
  for (const auto& file : service.files()) {
    const std::string folder = path_of(file.folder_id);
    out[folder.empty() ? file.name : folder + "/" + file.name] = file.content;
  }
  return out;
}

// Every check after the recovery; the failures as text, empty when all hold.
std::vector<std::string> check(World& w, const Expect& expect) {
  std::vector<std::string> failures;
  const auto local = tree_below(w.root());
  std::set<std::string> kept;
  for (const auto& [path, content] : local) kept.insert(content);
  if (fs::exists(w.base / "bin")) {
    for (const auto& [path, content] : tree_below(w.base / "bin")) kept.insert(content);
  }
  for (std::int64_t id = 1; id < 1000; ++id) {
    if (auto file = w.service.file(id)) kept.insert(file->content);
  }
  for (const std::string& version : expect.versions) {
    if (!kept.contains(version)) failures.push_back("lost: " + version.substr(0, 40));
  }
  const auto service = service_tree(w.service);
  if (expect.sides_agree && local != service) failures.push_back("the two sides differ");
  for (const auto* side : {&local, &service}) {
    for (const auto& [path, content] : *side) {
      if (path.find("conflict copy") != std::string::npos && !expect.edited_here.contains(content)) {
        failures.push_back("a copy of a version nobody edited here: " + path.substr(0, 60));
      }
    }
  }
  for (const auto& item : fs::recursive_directory_iterator(w.base)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".~korvi-") || name.ends_with(".json.tmp")) failures.push_back("left: " + name);
  }
  std::set<std::string> renames = expect.allowed_renames;
  std::set<std::string> deletions;
  for (std::int64_t id = 1; id < 1000; ++id) {
    const auto folder = w.service.folder(id);
    if (!folder) continue;
    for (const auto& [old_name, new_name] : expect.renamed_after_kill) {
      if (folder->name == new_name || folder->name == old_name) renames.insert(fmt::format("folders/{}", id));
      bool held_files = false;
      for (std::int64_t file = 1; file < 1000; ++file) {
        if (const auto f = w.service.file(file); f && f->folder_id == id) held_files = true;
      }
      if (folder->name == old_name && !held_files) deletions.insert(fmt::format("folders/{}", id));
    }
  }
  for (const std::string& call : w.service.api_calls()) {
    const std::size_t space = call.find(' ');
    const std::string target = call.substr(space + 1, call.find('?') - space - 1);
    if ((call.starts_with("DELETE ") && !deletions.contains(target)) ||
        (call.starts_with("PATCH ") && !renames.contains(target))) {
      failures.push_back("unasked: " + call);
    }
  }
  return failures;
}

// The crash points of one scenario with `total` changes: all of them in every mode, or a spread.
std::vector<std::pair<long, Mode>> crash_points(long total, bool full) {
  std::vector<std::pair<long, Mode>> out;
  if (full) {
    for (long n = 1; n <= total; ++n) {
      for (Mode mode : {Mode::kBefore, Mode::kAfter, Mode::kHalf}) out.emplace_back(n, mode);
    }
    return out;
  }
  constexpr long kSample = 9;
  std::set<long> picked = {1, total};
  for (long i = 1; i < kSample; ++i) picked.insert(1 + (total - 1) * i / kSample);
  int next = 0;
  for (long n : picked) out.emplace_back(n, static_cast<Mode>(next++ % 3));
  return out;
}

TEST(CrashPoints, EveryVersionSurvivesAKillAtAnyFileSystemChange) {
  const char* full_env = std::getenv("KORVI_CRASH_FULL");
  const bool full = full_env != nullptr && std::string(full_env) == "1";
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    long total = 0;
    {
      World w;
      w.no_rename_flags = scenario.no_rename_flags;
      scenario.start(w);
      ASSERT_EQ(w.drive(), 0) << w.driver_errors();
      const Expect expect = scenario.change(w);
      w.service.clear_calls();
      ASSERT_EQ(w.drive(), 0) << w.driver_errors();
      total = w.changes_counted();
      scenario.after_kill(w);
      ASSERT_EQ(w.drive(), 0) << w.driver_errors();
      const auto failures = check(w, expect);
      ASSERT_TRUE(failures.empty()) << "without a crash: " << ::testing::PrintToString(failures);
    }
    ASSERT_GT(total, 0);
    for (const auto& [at, mode] : crash_points(total, full || scenario.every_point)) {
      World w;
      w.no_rename_flags = scenario.no_rename_flags;
      scenario.start(w);
      ASSERT_EQ(w.drive(), 0) << w.driver_errors();
      const Expect expect = scenario.change(w);
      w.service.clear_calls();
      const int crashed = w.drive(at, mode);
      EXPECT_TRUE(crashed == kCrashed || crashed == 0) << "status " << crashed << "\n" << w.driver_errors();
      scenario.after_kill(w);
      const int recovered = w.drive();
      EXPECT_EQ(recovered, 0) << w.driver_errors();
      const auto failures = check(w, expect);
      EXPECT_TRUE(failures.empty()) << "killed " << kModeNames[int(mode)] << " change " << at << " of " << total
                                    << ": " << ::testing::PrintToString(failures) << "\n"
                                    << (std::getenv("KORVI_CRASH_TRACE") ? w.driver_errors() : "");
    }
  }
}

}  // namespace
}  // namespace file_sync

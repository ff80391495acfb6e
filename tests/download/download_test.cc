// Web-view downloads: the name a download is saved under, free names in Downloads, the handler's
// request and finish, and how a finished file is presented.
#include "download/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/command_shell.h"
#include "support/temp_home.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


TEST(DownloadFileNameTest, KeepsTheLastPartTrimmed) {
  struct Case {
    std::string_view suggested;
    std::string_view name;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},        {"a/b/report.pdf", "report.pdf"}, {"a\\b\\report.pdf", "report.pdf"},
      {"  spaced name.txt \t", "spaced name.txt"}, {"", "download"},     {"   ", "download"},
      {".", "download"},                   {"..", "download"},             {"a/..", "download"},
      {"dir/", "download"},                {"..\\", "download"},           {".profile", ".profile"},
      // A NUL is a character no file name can hold: the name saved and the name checked are one.
      {std::string_view("\0.pdf", 5), "_.pdf"},
      {std::string_view("run.jar\0.pdf", 12), "run.jar_.pdf"},
      {std::string_view("launch.desktop\0.txt", 19), "launch.desktop_.txt"},
      {std::string_view("\0", 1), "_"},
      {std::string_view("a\0/b.txt", 8), "b.txt"},
      {std::string_view("x/\0\0", 4), "__"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

class DownloadTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::CommandShell app;
  fs::path downloads = home.downloads();

  void SetUp() override { fs::create_directories(downloads); }

  fs::path unique(std::string_view name) { return unique_download_path(*app.shell, name).value(); }
};

// The number goes in front of the last extension only, so "a.tar.gz" becomes "a.tar (1).gz". A
// name with no extension, or with just a leading dot, gets it at the end. Asking for a name
// creates no file, which is why the test writes one before each further step.
TEST_F(DownloadTest, TakenNamesGetTheFirstFreeNumber) {
  EXPECT_EQ(unique("report.pdf"), downloads / "report.pdf");
  test_support::write_text(downloads / "report.pdf", "x");
  EXPECT_EQ(unique("report.pdf"), downloads / "report (1).pdf");
  test_support::write_text(downloads / "report (1).pdf", "x");
  EXPECT_EQ(unique("report.pdf"), downloads / "report (2).pdf");
  test_support::write_text(downloads / ".profile", "x");
  EXPECT_EQ(unique(".profile"), downloads / ".profile (1)");
  test_support::write_text(downloads / "a.tar.gz", "x");
  EXPECT_EQ(unique("a.tar.gz"), downloads / "a.tar (1).gz");
  test_support::write_text(downloads / "README", "x");
  EXPECT_EQ(unique("README"), downloads / "README (1)");
  // A dangling link counts as taken: a save must never write through it.
  fs::create_symlink(home.path() / "nowhere", downloads / "planted.txt");
  // A check that follows links would find no target and call the name free, so the link itself has
  // to be looked at.
  EXPECT_EQ(unique("planted.txt"), downloads / "planted (1).txt");
}

TEST_F(DownloadTest, AllNumberedNamesTakenGivesAProcessName) {
  test_support::write_text(downloads / "x.pdf", "x");
  for (int n = 1; n <= 999; ++n) test_support::write_text(downloads / ("x (" + std::to_string(n) + ").pdf"), "x");
  const std::string name = unique("x.pdf").filename().string();
  EXPECT_TRUE(name.starts_with("x (" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(").pdf")) << name;
  EXPECT_FALSE(fs::exists(downloads / name));

  // A name that only just fits gives way in its stem for the process name as for the numbers.
  const std::string long_name = std::string(251, 'y') + ".pdf";
  test_support::write_text(downloads / long_name, "x");
  for (int n = 1; n <= 999; ++n) {
    const std::string marker = " (" + std::to_string(n) + ").pdf";
    const fs::path numbered = unique(long_name);
    ASSERT_EQ(numbered, downloads / (std::string(255 - marker.size(), 'y') + marker));
    test_support::write_text(numbered, "x");
  }
  const std::string fallback = unique(long_name).filename().string();
  EXPECT_EQ(fallback.size(), 255u) << fallback;
  EXPECT_TRUE(fallback.ends_with(").pdf")) << fallback;
}

TEST_F(DownloadTest, SearchForAFreeNameEnds) {
  // Every candidate for a name the system cuts at a NUL is the Downloads folder itself, which
  // exists: the search gives up with a message instead of looping.
  const std::string hostile("\0.pdf", 5);
  auto found = unique_download_path(*app.shell, hostile);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "no free file name");

  shell::DownloadEvent requested{shell::DownloadEvent::Kind::kRequested, "https://korvi.test/f/nul",
                                 fs::path("/suggested") / hostile, false};
  EXPECT_TRUE(app.window->deliver_download(requested));
  EXPECT_EQ(requested.destination, downloads / "_.pdf");
}

// Paths handed out are remembered until their download finishes, because the file may not be on
// disk yet when the next request asks. Only the last part of the engine's suggested path is kept;
// the handler writes its own choice into the event.
TEST_F(DownloadTest, RequestedDownloadsInFlightNeverShareAPath) {
  shell::DownloadEvent first{shell::DownloadEvent::Kind::kRequested, "https://korvi.test/f/1",
                             fs::path("/suggested/by/engine/report.pdf"), false};
  shell::DownloadEvent second{shell::DownloadEvent::Kind::kRequested, "https://korvi.test/f/2",
                              fs::path("/elsewhere/report.pdf"), false};
  EXPECT_TRUE(app.window->deliver_download(first));
  EXPECT_TRUE(app.window->deliver_download(second));
  EXPECT_EQ(first.destination, downloads / "report.pdf");
  EXPECT_EQ(second.destination, downloads / "report (1).pdf");

  // Once the first has finished (and its file is there), its name is free only if nothing is on disk.
  test_support::write_text(downloads / "report.pdf", "x");
  // This event carries no destination, so the handler has to find the path it recorded for the
  // same URL at the request.
  shell::DownloadEvent done{shell::DownloadEvent::Kind::kFinished, "https://korvi.test/f/1", std::nullopt, true};
  EXPECT_TRUE(app.window->deliver_download(done));
  EXPECT_THAT(app.opener->opened(), ElementsAre((downloads / "report.pdf").string()));
  // The first name is now blocked by its file, and "report (1).pdf" by the second download, still
  // in flight with nothing on disk. The next free number is therefore 2.
  EXPECT_EQ(unique("report.pdf"), downloads / "report (2).pdf");

  shell::DownloadEvent unnamed{shell::DownloadEvent::Kind::kRequested, "https://korvi.test/f/3", std::nullopt, false};
  app.window->deliver_download(unnamed);
  EXPECT_EQ(unnamed.destination, downloads / "download");
}

// Logged URLs lose their user info, query and fragment, which can hold secrets, and a data URL
// shrinks to its scheme so its contents stay out of the log. Each case is still reported as
// handled.
TEST_F(DownloadTest, FinishedDownloadsThatCannotBePresented) {
  struct Case {
    shell::DownloadEvent event;
    std::string line;
  };
  const fs::path missing = downloads / "gone.pdf";
  const Case cases[] = {
      {{shell::DownloadEvent::Kind::kFinished, "https://u:p@korvi.test/f/9?token=secret#x", downloads / "a.pdf", false},
       "[download] download failed: https://korvi.test/f/9\n"},
      {{shell::DownloadEvent::Kind::kFinished, "https://korvi.test/never-requested?sig=1", std::nullopt, true},
       "[download] no destination recorded for https://korvi.test/never-requested\n"},
      {{shell::DownloadEvent::Kind::kFinished, "data:text/plain,the contents", std::nullopt, false},
       "[download] download failed: data:\n"},
      {{shell::DownloadEvent::Kind::kFinished, "https://korvi.test/f/10", missing, true},
       "[download] file missing: " + missing.string() + "\n"},
  };
  // Taken by copy because the table is const, while deliver_download may write to the event it is
  // given.
  for (Case c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(app.window->deliver_download(c.event));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  // The page is told once per case, so four cases leave four identical hook scripts and nothing is
  // opened or revealed.
  EXPECT_EQ(app.window->evaluated(), std::vector<std::string>(4, std::string(kDownloadFailedHook)));
  EXPECT_THAT(app.opener->opened(), IsEmpty());
  EXPECT_THAT(app.opener->revealed(), IsEmpty());
}

// The extension decides, in either letter case: "Scan.PDF" is opened although no such file exists
// here. The last three names in the loop go the reveal way, where a path must first resolve, so
// they leave no trace.
TEST_F(DownloadTest, PresentOpensKnownKindsAndRevealsTheRest) {
  fs::create_directories(home.path() / "real");
  test_support::write_text(home.path() / "real" / "archive.tar.gz", "x");
  fs::create_symlink(home.path() / "real" / "archive.tar.gz", downloads / "archive.tar.gz");
  for (const char* name : {"Scan.PDF", "song.mp3", "mail.eml", "noext", "weird.", "tool.exe"}) {
    present_download(*app.shell, downloads / name);
  }
  present_download(*app.shell, downloads / "archive.tar.gz");
  EXPECT_THAT(app.opener->opened(), ElementsAre((downloads / "Scan.PDF").string(), (downloads / "song.mp3").string(),
                                                (downloads / "mail.eml").string()));
  // Files that do not exist cannot be resolved and are not shown; a link is shown as its target.
  EXPECT_THAT(app.opener->revealed(), ElementsAre(home.path() / "real" / "archive.tar.gz"));
}

}  // namespace
}  // namespace download

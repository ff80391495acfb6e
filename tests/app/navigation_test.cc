// The navigation filter with its device links, and later launches handed to the running instance.
#include "app/navigation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/command_shell.h"
#include "support/temp_home.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Waits (with a deadline) until the opener has been asked `count` times.
std::vector<std::string> wait_for_opened(const shell::fake::FakeOpener& opener, std::size_t count) {
  // The steady clock is unaffected by changes of the system time, so the wait lasts ten seconds at
  // most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (opener.opened().size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After the deadline this returns whatever has arrived, so a missing link fails the caller's
  // check instead of hanging the test.
  return opener.opened();
}

TEST(NavigationTest, DeviceLinksGoToTheSystemAndEverythingElseLoads) {
  test_support::CommandShell app;
  struct Case {
    std::string_view url;
    bool loads;
  };
  // Schemes match without regard to case and only as a whole: "TEL:" is diverted, while "mapsx:"
  // and "telephone:" merely begin like known ones and load as usual.
  const Case cases[] = {
      {"tel:+4912345", false},
      {"TEL:+4912345", false},
      {"sms:+4912345", false},
      {"smsto:+4912345", false},
      {"geo:52.5,13.4", false},
      {"maps:?q=Berlin", false},
      {"mailto:a@korvi.test", false},
      {"whatsapp://send?text=hi", false},
      {"facetime:a@korvi.test", false},
      {"facetime-audio:a@korvi.test", false},
      {"mapsx:foo", true},
      {"telephone:1", true},
      {"https://korvi.test/chat", true},
      {"http://korvi.test/chat", true},
      {"about:blank", true},
  };
  std::size_t diverted = 0;
  for (const Case& c : cases) {
    const std::string before = app.window->url();
    EXPECT_EQ(app.window->request_navigation(c.url), c.loads) << c.url;
    if (!c.loads) {
      ++diverted;
      EXPECT_EQ(app.window->url(), before) << c.url;  // the page stays where it is
    }
  }
  // The opener may be asked after request_navigation has returned, so the links are awaited before
  // they are counted.
  auto opened = wait_for_opened(*app.opener, diverted);
  EXPECT_EQ(opened.size(), diverted);
  EXPECT_THAT(opened, ::testing::Contains("tel:+4912345"));
  EXPECT_THAT(opened, ::testing::Contains("facetime-audio:a@korvi.test"));
}

TEST(NavigationTest, DeviceLinksOnlyFromTheMainFrameOrFramesOfTheAppOrigin) {
  test_support::CommandShell app;
  // A subframe that the engine can identify, with its origin.
  auto frame = [](std::string origin) {
    shell::NavigationSource source;
    source.main_frame = false;
    source.frame_origin = std::move(origin);
    return source;
  };
  // The engine cannot say which frame asked. The filter then has only the origins of the page's
  // subframes to go by, and whether the user clicked.
  auto unknown = [](std::vector<std::string> subframes, bool user_gesture = false) {
    shell::NavigationSource source;
    source.frame_known = false;
    source.main_frame = false;
    source.subframe_origins = std::move(subframes);
    source.user_gesture = user_gesture;
    return source;
  };
  auto clicked = [] {
    shell::NavigationSource source;
    source.user_gesture = true;
    return source;
  };
  // Takes a finished source and marks it as a redirect, so it combines with any of the helpers
  // above.
  auto redirected = [](shell::NavigationSource source) {
    source.redirect = true;
    return source;
  };
  constexpr std::string_view kOtherSite = "https://ads.example/landing";
  struct Case {
    std::string_view why;
    shell::NavigationSource source;
    bool opened;
    // Rows that leave this out run with the app's own page in the main frame.
    std::string_view main_page = test_support::kTestHome;  // committed in the main frame
  };
  // Without a click, a link is opened only when the main frame shows the app's origin, the
  // navigation is no redirect, and the asking frame is the main one or of that origin; if the
  // frame is unknown, each listed subframe must be of that origin. The rows with a click are
  // opened despite a redirect, a foreign frame or a foreign page. Origins compare exactly, so a
  // sibling host or another port is foreign.
  const Case cases[] = {
      {"main frame", {}, true},
      {"frame of the app origin", frame("https://korvi.test"), true},
      {"foreign frame", frame("https://ads.example"), false},
      {"sibling host", frame("https://evil.korvi.test"), false},
      {"other port", frame("https://korvi.test:8443"), false},
      {"opaque origin", frame("null"), false},
      {"engine cannot tell, no frames", unknown({}), true},
      {"engine cannot tell, frames of the app origin", unknown({"https://korvi.test", "https://korvi.test"}), true},
      {"engine cannot tell, a foreign frame in the page", unknown({"https://korvi.test", "https://ads.example"}), false},
      {"engine cannot tell, a foreign frame in the page, a click", unknown({"https://ads.example"}, true), true},
      // A redirect may end the first load of a frame that is on no list yet.
      {"engine cannot tell, no frames, a redirect", redirected(unknown({})), false},
      {"engine cannot tell, frames of the app origin, a redirect", redirected(unknown({"https://korvi.test"})), false},
      {"engine cannot tell, a redirect, a click", redirected(unknown({}, true)), true},
      {"main frame, a redirect", redirected({}), false},
      {"main frame, a redirect, a click", redirected(clicked()), true},
      {"frame of the app origin, a redirect", redirected(frame("https://korvi.test")), false},
      // The main frame shows a page of another site: the service's page went away, or an embedded
      // page took over the window.
      {"main frame of another site", {}, false, kOtherSite},
      {"main frame of another site, a click in it", clicked(), true, kOtherSite},
      {"main frame of a sibling host", {}, false, "https://evil.korvi.test/home"},
      {"main frame of an opaque origin", {}, false, "data:text/html,hi"},
      {"engine cannot tell, main frame of another site", unknown({}), false, kOtherSite},
      {"engine cannot tell, main frame of another site around the app's frame", unknown({"https://korvi.test"}), false,
       kOtherSite},
      {"engine cannot tell, main frame of another site, a click", unknown({}, true), true, kOtherSite},
  };
  std::vector<std::string> expected;
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The index makes each link unique, so a wrong decision can be traced back to its row.
    const std::string link = "mailto:case" + std::to_string(i) + "@korvi.test";
    // The web address at the end of each round moves the window to the chat page, so the main
    // frame must be set again for every row.
    app.window->commit(std::string(c.main_page));
    const std::string before = app.window->url();
    // Never loaded, whoever asks; the page stays.
    EXPECT_FALSE(app.window->request_navigation(link, c.source)) << c.why;
    EXPECT_EQ(app.window->url(), before) << c.why;
    if (c.opened) expected.push_back(link);
    // A web address loads from any frame.
    EXPECT_TRUE(app.window->request_navigation("https://korvi.test/chat", c.source)) << c.why;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // The order in which the opener receives the links is left open; only the set of them counts.
  EXPECT_THAT(wait_for_opened(*app.opener, expected.size()), ::testing::UnorderedElementsAreArray(expected));
  std::string refusals;
  // One line is expected for each refused link. With 23 rows and 9 opened, n runs from 9 to 22 and
  // adds 14 lines.
  for (std::size_t n = expected.size(); n < std::size(cases); ++n) {
    refusals += "[korvi] could not open a device link: it comes from a frame of another origin\n";
  }
  EXPECT_EQ(log, refusals);
}

TEST(NavigationTest, ALinkThatCannotBeOpenedIsReportedOnce) {
  test_support::CommandShell app;
  app.opener->fail_with("no handler for tel");
  testing::internal::CaptureStderr();
  // Called directly and not through the window, so the report has to be written before the call
  // returns.
  open_device_link(*app.shell, "tel:1");
  // Comparing the whole output, not a part of it, is what proves that the failure is reported just
  // once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[korvi] could not open a device link: no handler for tel\n");
}

// A later launch arrives on another thread, while its effect on the window shows only after the
// shell's queue has run. hand_off does both steps, so the tests can look at the pending documents
// and the window's calls right afterwards.
class SecondInstanceTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::CommandShell app;
  fs::path docs = home.path() / "docs";

  void SetUp() override {
    fs::create_directories(docs);
    std::ofstream(docs / "a.docx") << "a";
    std::ofstream(docs / "b.xlsx") << "b";
  }

  // Runs the hand-off on another thread, as the single-instance listener does, then the main loop.
  void hand_off(std::vector<std::string> args, fs::path cwd) {
    // The lambda holds references to the parameters, so the thread has to be joined before
    // hand_off returns.
    std::thread([&] { on_second_instance(*app.shell, std::move(args), std::move(cwd)); }).join();
    // Runs what the other thread queued; without it the window calls expected below would be
    // missing.
    app.shell->drain();
  }

  std::vector<fs::path> handed_paths() {
    std::vector<fs::path> paths;
    std::lock_guard lock(app.local->mu);
    // `pending` keeps the order of the hand-over but is read here only for its tokens; the path
    // behind each one is in token_paths. Both are read under the same lock.
    for (const auto& file : app.local->pending) paths.push_back(app.local->token_paths.at(file.token));
    return paths;
  }
};

TEST_F(SecondInstanceTest, BackgroundLaunchChangesNothing) {
  // The flag outweighs the document named beside it: nothing is handed over and the window is not
  // touched.
  hand_off({"/usr/bin/korvi", (docs / "a.docx").string(), "--background"}, "/");
  // Here the flag stands in first position, where the program path usually is, and still has to be
  // recognised.
  hand_off({"--background"}, "/");
  EXPECT_THAT(handed_paths(), IsEmpty());
  EXPECT_THAT(app.window->calls(), IsEmpty());
}

TEST_F(SecondInstanceTest, LaunchWithoutDocumentsBringsTheWindowBack) {
  app.window->set_minimized(true);
  hand_off({"/usr/bin/korvi"}, "/");
  // An empty argument list, without even a program path, counts as a launch without documents. Two
  // launches therefore give the three window calls twice.
  hand_off({}, "/");
  EXPECT_THAT(app.window->calls(), ElementsAre("unminimize", "show", "set_focus", "unminimize", "show", "set_focus"));
}

TEST_F(SecondInstanceTest, DocumentsAreTakenFromTheLaterLaunchsFolder) {
  // The relative a.docx is resolved against the folder passed along, the absolute path is taken as
  // it is, and notes.txt, which is not in docs, is left out.
  hand_off({"/usr/bin/korvi", "a.docx", (docs / "b.xlsx").string(), "notes.txt"}, docs);
  EXPECT_THAT(handed_paths(), ElementsAre(docs / "a.docx", docs / "b.xlsx"));
  EXPECT_EQ(app.window->calls().size(), 4u);  // show, unminimize, focus, the page's hook
}

TEST_F(SecondInstanceTest, RelativePathsAreLeftOutWhenTheLaterFolderIsUnknown) {
  // Here a.docx names a document of this instance's folder, which the later launch never meant.
  const fs::path own_folder = fs::current_path();
  // Makes docs the process's own folder, so resolving the relative names against it by mistake
  // would find both files and fail the test.
  fs::current_path(docs);
  testing::internal::CaptureStderr();
  hand_off({"/usr/bin/korvi", "a.docx", "./b.xlsx", (docs / "b.xlsx").string()}, "");
  const std::string log = testing::internal::GetCapturedStderr();
  // The working folder belongs to the whole process, so it is restored before the checks and
  // before the temporary home goes away.
  fs::current_path(own_folder);
  EXPECT_THAT(handed_paths(), ElementsAre(docs / "b.xlsx"));
  // The two left out are "a.docx" and "./b.xlsx"; the absolute b.xlsx is the one file brought in.
  EXPECT_EQ(log,
            "[local-files] 2 relative path(s) left out: the later launch's working folder is unknown\n"
            "[local-files] 1 file(s) to bring into Korvi\n");
}

TEST_F(SecondInstanceTest, NoDocumentAmongTheArgumentsLeavesTheWindowAlone) {
  // a.docx exists in docs but not in the home folder used here, so neither name leads to a
  // document. Unlike a launch without arguments, this one does not bring the window forward.
  hand_off({"/usr/bin/korvi", "a.docx", "missing.odt"}, home.path());
  EXPECT_THAT(handed_paths(), IsEmpty());
  EXPECT_THAT(app.window->calls(), IsEmpty());
}

}  // namespace
}  // namespace app

// The tray against the fake shell: the built-in images, the two menu layouts, the tray thread's
// pass, setup's first menu, and the menu's actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "texts/texts.h"
#include "file_sync/settings/config.h"
#include "shell/fake/fake_services.h"
#include "shell/fake/fake_shell.h"
#include "tray/tray.h"
#include "tray/tray_actions.h"
#include "tray/tray_menu.h"
#include "tray/tray_thread.h"

namespace tray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- The images ----

struct Png {
  std::uint32_t width = 0, height = 0;
  // The colour type as PNG numbers it: 6 is RGBA with 4 bytes a pixel, 3 is one palette index a
  // pixel. alpha_at() depends on this value to find the alpha.
  int depth = 0, colour = 0;
  std::vector<std::uint8_t> palette_alpha;  // tRNS
  std::vector<std::uint8_t> pixels;         // unfiltered rows, filter bytes dropped
};

std::uint32_t be32(const std::uint8_t* p) {
  // PNG stores numbers with the highest byte first: 00 00 00 16 in hex is 22. The bytes are
  // widened to 32 unsigned bits before the shift, as a top byte of 128 or more would not fit a
  // signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads the chunks, checks each CRC and inflates the image data (rows must use filter 0, as the
// generator writes them).
Png read_png(std::span<const std::uint8_t> bytes) {
  Png png;
  std::vector<std::uint8_t> idat;
  // Chunks begin after the 8 bytes of the PNG signature.
  std::size_t at = 8;
  // A chunk takes at least 12 bytes: 4 each for length, type and CRC. The closing IEND chunk has
  // no data and is exactly that long.
  while (at + 12 <= bytes.size()) {
    std::uint32_t length = be32(&bytes[at]);
    std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    const std::uint8_t* data = &bytes[at + 8];
    // The CRC covers the type and the data but not the length field, hence the start at at + 4 and
    // the 4 extra bytes.
    EXPECT_EQ(crc32(0, &bytes[at + 4], length + 4), be32(data + length)) << type;
    if (type == "IHDR") {
      png.width = be32(data);
      png.height = be32(data + 4);
      png.depth = data[8];
      png.colour = data[9];
    } else if (type == "tRNS") {
      png.palette_alpha.assign(data, data + length);
    } else if (type == "IDAT") {
      // The image data is one zlib stream that may be spread over several chunks, so the pieces
      // are joined before they are inflated.
      idat.insert(idat.end(), data, data + length);
    }
    at += 12 + length;
  }
  // The last chunk has to end exactly at the end of the image; a cut-off chunk or stray bytes
  // behind it show up here.
  EXPECT_EQ(at, bytes.size());
  int channels = png.colour == 6 ? 4 : 1;
  // Each row has one filter byte in front. At 22 by 22 pixels an RGBA row is 89 bytes and the
  // image 1958; a palette row is 23 bytes and the image 506.
  std::size_t row = 1 + png.width * channels;
  std::vector<std::uint8_t> raw(row * png.height);
  // On the way in this is the room in `raw`; uncompress() then writes the real length into it.
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), idat.size()), Z_OK);
  for (std::uint32_t y = 0; y < png.height; ++y) {
    // Filter 0 means the bytes are the pixels themselves. With another filter the copied row would
    // hold differences, and alpha_at() would read nonsense.
    EXPECT_EQ(raw[y * row], 0);
    png.pixels.insert(png.pixels.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return png;
}

std::uint8_t alpha_at(const Png& png, int x, int y) {
  std::size_t i = static_cast<std::size_t>(y) * png.width + x;
  // In RGBA the alpha is the fourth byte of a pixel: (11, 15) is pixel 341 of a 22 wide image, so
  // its alpha is at 1367.
  if (png.colour == 6) return png.pixels[i * 4 + 3];
  std::uint8_t index = png.pixels[i];
  // A tRNS chunk may be shorter than the palette; entries beyond its end are fully opaque.
  return index < png.palette_alpha.size() ? png.palette_alpha[index] : 255;
}

TEST(TrayImages, SizesFormatsAndShapes) {
  struct Case {
    const char* name;
    std::size_t size;
    int colour;
  };
  // The byte sizes are tied to the built-in images and change when those are made anew. Later
  // tests use 1231 to recognise the normal image on the tray.
  for (const auto& c : {Case{"normal", 1231, 6}, Case{"attention", 1317, 3}, Case{"syncing", 1361, 3}}) {
    auto bytes = tray_image(c.name);
    // Ends the test here for a wrong or empty image, before the reader starts to index into its
    // bytes.
    ASSERT_EQ(bytes.size(), c.size) << c.name;
    Png png = read_png(bytes);
    EXPECT_EQ(png.width, 22u);
    EXPECT_EQ(png.height, 22u);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour, c.colour) << c.name;
    if (c.colour == 3) {
      EXPECT_FALSE(png.palette_alpha.empty()) << c.name;
    }
    // A disc that fills the square: solid in the middle and on the axes' ends, clear in the corners.
    EXPECT_EQ(alpha_at(png, 11, 11), 255) << c.name;
    // At the rim more than half opaque is enough, so the exact shade of the edge is left open.
    EXPECT_EQ(alpha_at(png, 11, 0) > 128, true) << c.name;
    EXPECT_EQ(alpha_at(png, 0, 11) > 128, true) << c.name;
    EXPECT_EQ(alpha_at(png, 0, 0), 0) << c.name;
    EXPECT_EQ(alpha_at(png, 21, 0), 0) << c.name;
  }
  // The badge at the lower right, set off by a transparent gap.
  Png normal = read_png(tray_image("normal"));
  Png attention = read_png(tray_image("attention"));
  Png syncing = read_png(tray_image("syncing"));
  // The same point in all three images tells them apart: still the disc in the normal one, the dot
  // in attention, the hole of the ring in syncing.
  EXPECT_EQ(alpha_at(normal, 16, 16), 255);
  EXPECT_EQ(alpha_at(attention, 16, 16), 255);  // the dot's middle is filled
  EXPECT_EQ(alpha_at(syncing, 16, 16), 0);      // the ring's middle is not
  EXPECT_EQ(alpha_at(attention, 11, 11), 255);
  EXPECT_EQ(alpha_at(attention, 11, 15), 0);  // the gap between disc and dot
  EXPECT_EQ(alpha_at(syncing, 11, 15), 0);
  EXPECT_EQ(alpha_at(syncing, 19, 16), 255);  // on the ring

  // Compares addresses, not contents: the lookup by kind has to hand out the same built-in bytes.
  // Kinds without an image of their own, the empty one included, get the normal image.
  EXPECT_EQ(tray_image_for("attention").data(), tray_image("attention").data());
  EXPECT_EQ(tray_image_for("syncing").data(), tray_image("syncing").data());
  for (const char* kind : {"normal", "paused", ""}) {
    EXPECT_EQ(tray_image_for(kind).data(), tray_image("normal").data()) << kind;
  }
}

// ---- Menus, the pass, setup and the actions ----

TrayStatus on_status(std::string line, std::string detail = "", std::optional<std::string> hold = std::nullopt,
                     bool all_paused = false, std::string kind = "normal") {
  TrayStatus s;
  s.kind = std::move(kind);
  s.status_line = std::move(line);
  s.detail_line = std::move(detail);
  s.hold_line = std::move(hold);
  // Sync is on in each status made here; tests that need it off build a TrayStatus themselves.
  s.sync_on = true;
  s.all_paused = all_paused;
  return s;
}

class TrayShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    texts::set_app_language("en");
    // Process id and test name together keep tests that run side by side out of each other's
    // folder. A leftover from an earlier process with the same id is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("korvi-tray-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    // Kept by the fixture as well as given to the shell, so a test can make it fail and ask which
    // paths it was told to open.
    opener_ = std::make_shared<shell::fake::FakeOpener>();
    shell::AppBuilder builder;
    builder.service(opener_);
    shell_ = shell::fake::FakeShell::build(std::move(builder)).value();
    shell::WindowOptions window;
    window.label = "main";
    // The query and fragment are there to be lost: menu actions must build their addresses from
    // the origin alone.
    window.url = "https://korvi.chat/home?x=1#top";
    // Starts hidden, so that a test can see an action bring the window up.
    window.visible = false;
    ASSERT_TRUE(shell_->create_window(window).has_value());
  }
  void TearDown() override {
    texts::set_app_language("en");
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<file_sync::SyncShared> manage_shared(std::vector<file_sync::Account> accounts) {
    auto shared = std::make_shared<file_sync::SyncShared>(dir_ / "data", dir_, "https://korvi.chat", accounts);
    shell_->manage(shared);
    return shared;
  }

  file_sync::Account account(std::int64_t workspace, bool paused, std::string api_base = "https://korvi.chat") {
    file_sync::Account a;
    // The fields derive from the workspace number: account(2, false) has device 20, the name W2
    // and the folder root2. The folder is only named here; tests that need it create it.
    a.device_id = workspace * 10;
    a.api_base = std::move(api_base);
    a.workspace_id = workspace;
    a.workspace_name = "W" + std::to_string(workspace);
    a.root = dir_ / ("root" + std::to_string(workspace));
    a.paused = paused;
    return a;
  }

  std::filesystem::path dir_;
  std::shared_ptr<shell::fake::FakeOpener> opener_;
  std::unique_ptr<shell::fake::FakeShell> shell_;
};

TEST_F(TrayShellTest, MenuLayouts) {
  TrayStatus off;
  off.kind = "normal";
  // describe() gives one entry per item as id:label, with "-" for a separator and "!" in front of
  // an item that cannot be chosen.
  EXPECT_THAT(std::dynamic_pointer_cast<shell::fake::FakeMenu>(build_tray_menu(*shell_, off)->menu)->describe(),
              ElementsAre("files:Sync your files to this computer…", "-", "show:Show Korvi", "quit:Quit Korvi"));

  auto plain = build_tray_menu(*shell_, on_status("Your files are up to date")).value();
  EXPECT_THAT(std::dynamic_pointer_cast<shell::fake::FakeMenu>(plain.menu)->describe(),
              ElementsAre("!status:Your files are up to date", "-", "status_page:Sync status and activity…",
                          "files:Open the Korvi folder", "sync_now:Sync now", "pause:Pause sync", "-",
                          "show:Show Korvi", "quit:Quit Korvi"));
  EXPECT_NE(plain.status_item, nullptr);
  // An empty detail line and a missing hold line leave their items out of the menu altogether, and
  // the handles stay null.
  EXPECT_EQ(plain.detail_item, nullptr);
  EXPECT_EQ(plain.hold_item, nullptr);

  // With everything paused, "sync_now" is disabled, while "pause" keeps its id and changes only
  // its label to resume.
  auto full = build_tray_menu(*shell_, on_status("Sync is paused", "Last synced 14:07 · 3 files", "2 files …", true))
                  .value();
  EXPECT_THAT(std::dynamic_pointer_cast<shell::fake::FakeMenu>(full.menu)->describe(),
              ElementsAre("!status:Sync is paused", "!detail:Last synced 14:07 · 3 files", "hold:2 files …", "-",
                          "status_page:Sync status and activity…", "files:Open the Korvi folder",
                          "!sync_now:Sync now", "pause:Resume sync", "-", "show:Show Korvi", "quit:Quit Korvi"));

  // The first failing step ends the build.
  shell_->fail_tray_operations_after(3);
  EXPECT_FALSE(build_tray_menu(*shell_, on_status("x")).has_value());
  // The failing step is the last one in the log, so nothing further was tried after it.
  EXPECT_EQ(shell_->tray_calls().back(), "new_menu_item status_page");
}

TEST_F(TrayShellTest, PassesChangeOnlyWhatChanged) {
  auto first = on_status("Syncing a.txt", "", std::nullopt, false, "syncing");
  shell::TrayIconOptions options;
  options.id = "main";
  auto handles = build_tray_menu(*shell_, first).value();
  options.menu = handles.menu;
  ASSERT_TRUE(shell_->create_tray_icon(options).has_value());
  auto tray = shell_->fake_tray("main");
  // The view holds what the tray shows now: item handles, status and language. Each pass compares
  // its input with the view and brings it up to date, so the steps below build on one another and
  // cannot be reordered.
  TrayView view{handles, first, "en"};
  auto menu_of = [&] { return tray->menu()->describe(); };

  // Equal status and language: no shell call at all.
  auto calls_before = shell_->tray_calls().size();
  // Two logs are watched: the tray's own calls, such as set_image and set_menu, and the shell's,
  // where the making of menu items appears.
  run_tray_pass(*shell_, *tray, view, first, "en");
  EXPECT_THAT(tray->calls(), IsEmpty());
  EXPECT_EQ(shell_->tray_calls().size(), calls_before);

  // The status line alone: edited in place, no new menu, no image.
  run_tray_pass(*shell_, *tray, view, on_status("Syncing b.txt", "", std::nullopt, false, "syncing"), "en");
  EXPECT_THAT(tray->calls(), IsEmpty());
  EXPECT_EQ(shell_->tray_calls().size(), calls_before);
  EXPECT_EQ(menu_of().front(), "!status:Syncing b.txt");

  // A detail line appears and the kind changes: new image (marked template) and a new menu.
  run_tray_pass(*shell_, *tray, view, on_status("Your files are up to date", "Last synced 14:07 · 3 files"), "en");
  EXPECT_THAT(tray->calls(), ElementsAre("set_image", "set_icon_as_template", "set_menu"));
  EXPECT_EQ(tray->image().png.size(), 1231u);
  // Kept in a variable because each menu_of() returns a new list; begin() and end() taken from two
  // calls would not belong together.
  auto with_detail = menu_of();
  EXPECT_THAT(std::vector(with_detail.begin(), with_detail.begin() + 2),
              ElementsAre("!status:Your files are up to date", "!detail:Last synced 14:07 · 3 files"));

  // A hold line: "hold" before the first separator; the kind goes to attention.
  tray->clear_calls();
  run_tray_pass(*shell_, *tray, view,
                on_status("Your files are up to date", "Last synced 14:07 · 3 files", "2 files deleted …", false,
                          "attention"),
                "en");
  EXPECT_THAT(tray->calls(), ElementsAre("set_image", "set_icon_as_template", "set_menu"));
  // Status is entry 0 and detail entry 1, so the hold line comes third and the separator fourth.
  EXPECT_EQ(menu_of()[2], "hold:2 files deleted …");
  EXPECT_EQ(menu_of()[3], "-");

  // The language changes: a new menu in German, the image stays.
  tray->clear_calls();
  // Both are needed: build_tray_menu() takes no language, so labels follow the process-wide one,
  // while the "de" passed below is what the pass compares with its view.
  texts::set_app_language("de");
  run_tray_pass(*shell_, *tray, view,
                on_status("Ihre Dateien sind aktuell", "Zuletzt …", "2 Dateien …", false, "attention"), "de");
  EXPECT_THAT(tray->calls(), ElementsAre("set_menu"));
  EXPECT_EQ(menu_of().back(), "quit:Korvi beenden");
  texts::set_app_language("en");

  // All paused: resume and a disabled sync-now; then sync is turned off.
  run_tray_pass(*shell_, *tray, view, on_status("Sync is paused", "", std::nullopt, true), "en");
  // Without detail and hold lines the entries are status, separator, status page, files, sync now
  // and pause, which makes these two numbers 4 and 5.
  EXPECT_EQ(menu_of()[4], "!sync_now:Sync now");
  EXPECT_EQ(menu_of()[5], "pause:Resume sync");
  TrayStatus off;
  off.kind = "normal";
  run_tray_pass(*shell_, *tray, view, off, "en");
  EXPECT_THAT(menu_of(), ElementsAre("files:Sync your files to this computer…", "-", "show:Show Korvi",
                                     "quit:Quit Korvi"));

  // A build failing half-way keeps the old menu and is not retried while nothing changes.
  tray->clear_calls();
  shell_->fail_tray_operations_after(2);
  // The kind is the same as in the status before, so no image call is due and the tray's log stays
  // empty although the menu had to change.
  auto failing = on_status("Syncing…", "", std::nullopt, false, "normal");
  run_tray_pass(*shell_, *tray, view, failing, "en");
  EXPECT_THAT(tray->calls(), IsEmpty());
  EXPECT_EQ(menu_of().front(), "files:Sync your files to this computer…");
  // The shell works again from here, so a second attempt would succeed and be logged. That none is
  // made shows that the view took over the new status despite the failed build.
  shell_->fail_tray_operations_after(std::nullopt);
  auto made = shell_->tray_calls().size();
  run_tray_pass(*shell_, *tray, view, failing, "en");
  EXPECT_EQ(shell_->tray_calls().size(), made);
}

TEST_F(TrayShellTest, SetupBuildsTheFirstMenuAndIcon) {
  // Without accounts sync counts as off, so the first menu is the short one.
  manage_shared({});
  ASSERT_TRUE(setup_tray(*shell_).has_value());
  auto tray = shell_->fake_tray("main");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip(), "Korvi");
  EXPECT_TRUE(tray->icon_is_template());
  EXPECT_EQ(tray->image().png.size(), 1231u);
  EXPECT_THAT(tray->menu()->describe(), ElementsAre("files:Sync your files to this computer…", "-",
                                                    "show:Show Korvi", "quit:Quit Korvi"));
  // Goes through the icon's own menu handler rather than calling on_tray_menu(), which shows that
  // setup connected the two.
  tray->choose(*shell_, "show");
  EXPECT_TRUE(shell_->fake_window("main")->is_visible().value());
  // setup_tray started the detached thread "tray", which uses the shell for the rest of the
  // process, as the application's own shell lives until the process ends: so does this one.
  static auto* const kept_for_the_tray_thread = new std::vector<std::unique_ptr<shell::fake::FakeShell>>;
  // This leaves shell_ null for the rest of the test, TearDown included. The list is never
  // destroyed, so the shell outlives the static destructors as well.
  kept_for_the_tray_thread->push_back(std::move(shell_));
}

TEST_F(TrayShellTest, SetupFailsWithTheTrayError) {
  shell_->fail_tray_operations_after(0);
  auto result = setup_tray(*shell_);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("tray operation failed"), std::string::npos);
}

TEST_F(TrayShellTest, OpenAppPathAndIconEvents) {
  auto window = shell_->fake_window("main");
  on_tray_menu(*shell_, "status_page");
  EXPECT_EQ(window->url(), "https://korvi.chat/documents/sync");
  // The window is brought to the front before it navigates. The new address has neither the query
  // nor the fragment of the old one.
  EXPECT_THAT(window->calls(), ElementsAre("unminimize", "show", "set_focus", "navigate https://korvi.chat/documents/sync"));
  on_tray_menu(*shell_, "hold");
  EXPECT_EQ(window->url(), "https://korvi.chat/documents/sync");

  // On a page outside the web origin the action only shows the window and leaves its address
  // alone.
  window->commit("korvi-app://localhost/index.html");
  on_tray_menu(*shell_, "status_page");
  EXPECT_EQ(window->url(), "korvi-app://localhost/index.html");
  EXPECT_TRUE(window->is_visible().value());

  for (const char* id : {"status", "detail", "nothing"}) on_tray_menu(*shell_, id);
  on_tray_icon_event(*shell_, {shell::TrayIconEvent::Kind::kEnter});
  // Counted after the enter event, so the three calls are the click's own: as many as the
  // unminimize, show and set_focus seen above, without a navigate.
  auto count = window->calls().size();
  on_tray_icon_event(*shell_, {shell::TrayIconEvent::Kind::kClick});
  EXPECT_EQ(window->calls().size(), count + 3);

  on_tray_menu(*shell_, "quit");
  shell_->drain();
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(TrayShellTest, FilesOpensTheFirstFolderOrFallsBack) {
  auto window = shell_->fake_window("main");
  // No shared object, then sync off.
  on_tray_menu(*shell_, "files");
  EXPECT_EQ(window->url(), "https://korvi.chat/documents");
  // Puts the window back on another page; otherwise the next check could pass on the address left
  // by the step before.
  window->commit("https://korvi.chat/home");
  // An account of another origin does not count, so the action behaves as if sync were off.
  auto shared = manage_shared({account(1, true, "https://other.example")});
  on_tray_menu(*shell_, "files");
  EXPECT_EQ(window->url(), "https://korvi.chat/documents");

  // Two accounts of the origin, the first paused: its folder; gone: "/documents".
  *shared->accounts.lock() = {account(1, true), account(2, false)};
  std::filesystem::create_directories(dir_ / "root1");
  window->commit("https://korvi.chat/home");
  on_tray_menu(*shell_, "files");
  // Being paused does not matter for opening the folder; the first account of the origin in list
  // order decides.
  EXPECT_THAT(opener_->opened(), ElementsAre((dir_ / "root1").string()));
  EXPECT_EQ(window->url(), "https://korvi.chat/home");
  std::filesystem::remove_all(dir_ / "root1");
  on_tray_menu(*shell_, "files");
  EXPECT_EQ(window->url(), "https://korvi.chat/documents");

  // The opener fails: "/documents".
  std::filesystem::create_directories(dir_ / "root1");
  window->commit("https://korvi.chat/home");
  opener_->fail_with("no application");
  on_tray_menu(*shell_, "files");
  EXPECT_EQ(window->url(), "https://korvi.chat/documents");
}

TEST_F(TrayShellTest, PauseFlipsEveryAccountOfTheOrigin) {
  auto shared = manage_shared({account(1, true), account(2, false), account(3, false, "https://other.example")});
  auto paused = [&] {
    std::vector<bool> out;
    for (const auto& a : shared->accounts.copy()) out.push_back(a.paused);
    return out;
  };
  on_tray_menu(*shell_, "pause");
  // The accounts are not flipped one by one: as long as one of the origin still runs, the action
  // pauses them all, so (true, false) becomes (true, true). Only when all are paused does it
  // resume them, as the second call shows.
  EXPECT_THAT(paused(), ElementsAre(true, true, false));
  EXPECT_EQ(file_sync::load_accounts(dir_ / "data").size(), 3u);  // the other origin written again
  EXPECT_TRUE(shared->wake.copy().wake_now);
  shared->wake.lock()->wake_now = false;

  on_tray_menu(*shell_, "pause");
  EXPECT_THAT(paused(), ElementsAre(false, false, false));
  auto saved = file_sync::load_accounts(dir_ / "data");
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_FALSE(saved[0].paused);

  // file-sync.json cannot be written (a folder in its place): nothing changes, the worker still wakes.
  std::filesystem::remove(dir_ / "data" / "file-sync.json");
  // The entry inside keeps the folder from being empty, so a finished file cannot be renamed over
  // it either.
  std::filesystem::create_directories(dir_ / "data" / "file-sync.json" / "x");
  // Cleared first, as the earlier actions set the flag and the check below would pass without a
  // new wake.
  shared->wake.lock()->wake_now = false;
  on_tray_menu(*shell_, "pause");
  // The accounts in memory keep their old state when saving fails, so they do not run ahead of
  // what is on disk.
  EXPECT_THAT(paused(), ElementsAre(false, false, false));
  EXPECT_TRUE(shared->wake.copy().wake_now);

  shared->wake.lock()->wake_now = false;
  on_tray_menu(*shell_, "sync_now");
  EXPECT_TRUE(shared->wake.copy().wake_now);
}

}  // namespace
}  // namespace tray

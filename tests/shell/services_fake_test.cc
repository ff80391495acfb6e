// The async run time, the PNG header check, and the fake shell's tray, menus, badge and hooks as the
// application's tests use them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "shell/async.h"
#include "shell/fake/fake_services.h"
#include "shell/fake/fake_shell.h"
#include "shell/tray.h"

namespace shell {
namespace {

using ::testing::ElementsAre;

// The tasks spin until the shared counter reaches eight, so a pool with fewer workers keeps the
// early ones waiting for tasks that have not begun.
TEST(AsyncRunTime, BlockedTasksDoNotHoldOthersBack) {
  // Eight tasks that each wait for all the others can only finish when each got a worker of its own.
  constexpr int kTasks = 8;
  std::atomic<int> started{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    // The counter is captured by reference because a task last touches it before set_value, and
    // the test waits on every future before returning. The promise is co-owned, as set_value may
    // still be running when the waiting side wakes.
    async::spawn([&started, promise] {
      ++started;
      // The deadline bounds the spin, so a shortage of workers cannot hang the test for ever.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      promise->set_value();
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(started.load(), kTasks);
  EXPECT_EQ(async::block_on([] { return 41 + 1; }), 42);
}

// Builds only the start of a PNG, 33 bytes with no image data. The CRC stays zero whatever the
// size, so the 22 by 22 case passes only if the reader does not verify it.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    // PNG stores numbers with the high byte first: 22 becomes 0, 0, 0, 22 and 300 becomes 0, 0, 1,
    // 44.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  png.insert(png.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, colour type, methods, CRC
  return png;
}

TEST(PngHeader, SizeFromTheHeaderAndRefusals) {
  auto image = read_png_header(png_header(22, 22));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 22);
  EXPECT_EQ(image->height, 22);
  auto bad_signature = png_header(22, 22);
  bad_signature[1] = 'X';
  EXPECT_FALSE(read_png_header(bad_signature).has_value());
  EXPECT_FALSE(read_png_header(png_header(0, 22)).has_value());
  // Ten bytes end before the width, which starts at offset 16, so the length has to be checked
  // before the fields are read.
  EXPECT_FALSE(read_png_header(std::vector<std::uint8_t>(10, 0)).has_value());
}

TEST(FakeShellTray, MenusTrayIconsAndFailures) {
  AppBuilder builder;
  auto notifications = std::make_shared<fake::FakeNotifications>();
  builder.service(notifications);
  auto shell = fake::FakeShell::build(std::move(builder)).value();
  EXPECT_EQ(shell->service<NotificationService>(), notifications);
  // Looking up a service type that was not registered gives null rather than an error.
  EXPECT_EQ(shell->service<Opener>(), nullptr);

  auto menu = shell->new_menu().value();
  ASSERT_TRUE(menu->append(shell->new_menu_item("status", "Syncing", false).value()).has_value());
  ASSERT_TRUE(menu->append(shell->new_separator().value()).has_value());
  ASSERT_TRUE(menu->append(shell->new_menu_item("quit", "Quit Korvi", true).value()).has_value());
  std::vector<std::string> chosen;
  TrayIconOptions options;
  options.id = "main";
  options.image = read_png_header(png_header(22, 22)).value();
  options.tooltip = "Korvi";
  options.menu = menu;
  // The id arrives as a view, so it is copied into a string that can be compared after the call.
  options.on_menu = [&](App&, std::string_view id) { chosen.emplace_back(id); };
  ASSERT_TRUE(shell->create_tray_icon(std::move(options)).has_value());

  auto tray = shell->fake_tray("main");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(shell->tray_by_id("main"), tray);
  EXPECT_EQ(shell->tray_by_id("other"), nullptr);
  // An entry reads as id:label, with "!" in front when it was created disabled; a separator is
  // "-".
  EXPECT_THAT(tray->menu()->describe(), ElementsAre("!status:Syncing", "-", "quit:Quit Korvi"));
  tray->choose(*shell, "quit");
  EXPECT_THAT(chosen, ElementsAre("quit"));

  // The argument is how many operations still succeed: new_menu uses up the one, the next two
  // fail, and nullopt lifts the limit.
  shell->fail_tray_operations_after(1);
  EXPECT_TRUE(shell->new_menu().has_value());
  EXPECT_FALSE(shell->new_menu_item("x", "x", true).has_value());
  EXPECT_FALSE(shell->new_separator().has_value());
  shell->fail_tray_operations_after(std::nullopt);
  EXPECT_TRUE(shell->new_separator().has_value());
}

TEST(FakeShellWindow, BadgeNavigationAndDownloadHooks) {
  auto shell = fake::FakeShell::build(AppBuilder{}).value();
  WindowOptions options;
  options.label = "main";
  options.url = "https://korvi.chat/home";
  // Returning false refuses the navigation, so the tel: request below leaves the window's URL as
  // it was.
  options.on_navigation = [](const platform::url::Url& url, const NavigationSource&) { return url.scheme != "tel"; };
  options.on_download = [](Window&, DownloadEvent& event) {
    event.destination = "/tmp/chosen";
    return true;
  };
  ASSERT_TRUE(shell->create_window(options).has_value());
  auto window = shell->fake_window("main");

  ASSERT_TRUE(window->set_badge_count(7).has_value());
  EXPECT_EQ(window->badge(), 7);
  // An empty count clears the badge, which then reads back as nullopt and not as zero.
  ASSERT_TRUE(window->set_badge_count(std::nullopt).has_value());
  EXPECT_EQ(window->badge(), std::nullopt);

  EXPECT_FALSE(window->request_navigation("tel:+491234"));
  EXPECT_EQ(window->url(), "https://korvi.chat/home");
  EXPECT_TRUE(window->request_navigation("https://korvi.chat/documents"));
  EXPECT_EQ(window->url(), "https://korvi.chat/documents");

  // The event starts with a different path, so finding /tmp/chosen afterwards shows that the hook
  // changed the caller's own event.
  DownloadEvent event{DownloadEvent::Kind::kRequested, "https://korvi.chat/f", std::filesystem::path("/x/f"), false};
  EXPECT_TRUE(window->deliver_download(event));
  EXPECT_EQ(event.destination, std::filesystem::path("/tmp/chosen"));
}

}  // namespace
}  // namespace shell

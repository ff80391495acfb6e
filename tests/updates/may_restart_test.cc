/*
 * Checks that may_restart allows a restart with no local-files state or an empty one, and refuses
 * it once `token_paths` holds an entry.
 */
#include <gtest/gtest.h>

#include "shell/fake/fake_shell.h"
#include "updates/update_thread.h"

#if __has_include("local_files/local_files.h")
#include "local_files/local_files.h"
#define KORVI_HAVE_LOCAL_FILES 1
#endif

namespace updates {
namespace {

TEST(MayRestart, OnlyWhenNoDocumentWasHandedOver) {
  auto bare = shell::fake::FakeShell::build(shell::AppBuilder{});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(may_restart(**bare));  // no local-files state at all

#ifdef KORVI_HAVE_LOCAL_FILES
  auto local = std::make_shared<local_files::LocalFiles>();
  shell::AppBuilder builder;
  builder.manage(local);
  auto app = shell::fake::FakeShell::build(std::move(builder));
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(may_restart(**app));
  {
    // The app and the test share this object, so an entry added after the build counts; the block
    // releases the lock before may_restart runs again.
    std::lock_guard lock(local->mu);
    local->token_paths.emplace("1766700000000000000123", "/home/a/Report.docx");
  }
  EXPECT_FALSE(may_restart(**app));
#endif
}

}  // namespace
}  // namespace updates

// The Secret Service backend against a real Secret Service: a private session bus from
// dbus-run-session with gnome-keyring's secrets component, unlocked with a throw-away password in
// a throw-away home folder. The same checks run over FakeKeychain, so the fake stays honest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keychain.h"

namespace platform {
namespace {

using Kind = KeychainError::Kind;
// The command below sets this for the child process. Only its presence is tested, so the re-run
// binary goes straight to the checks instead of starting another session.
constexpr const char* kInnerRun = "KORVI_KEYCHAIN_INNER_RUN";

void check_contract(Keychain& store) {
  const std::string service = "com.korvi.file-sync";
  // The process id keeps runs that share one store apart. The delete that follows clears an entry
  // left under the same id, and its result is ignored because finding nothing is fine.
  const std::string account = "api.korvi.example#" + std::to_string(::getpid());
  (void)store.delete_password(service, account);

  EXPECT_EQ(store.get_password(service, account).error().kind, Kind::kNoEntry);
  EXPECT_EQ(store.delete_password(service, account).error().kind, Kind::kNoEntry);
  ASSERT_TRUE(store.set_password(service, account, "first"));
  // A second set for the same pair must replace the first, and the two-byte UTF-8 character must
  // come back unchanged.
  ASSERT_TRUE(store.set_password(service, account, "second \xC3\xA9"));
  EXPECT_EQ(store.get_password(service, account).value(), "second \xC3\xA9");
  EXPECT_EQ(store.get_password("com.korvi.other", account).error().kind, Kind::kNoEntry);
  EXPECT_EQ(store.get_password(service, account + "x").error().kind, Kind::kNoEntry);
  ASSERT_TRUE(store.delete_password(service, account));
  EXPECT_EQ(store.get_password(service, account).error().kind, Kind::kNoEntry);
}

TEST(KeychainContractTest, Fake) {
  FakeKeychain fake;
  check_contract(fake);
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(KeychainContractTest, SecretService) {
  if (std::getenv(kInnerRun)) {
    auto store = make_libsecret_keychain();
    check_contract(*store);
    return;
  }
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("timeout")) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
  }
  std::string home = (std::filesystem::temp_directory_path() / "korvi-keyring-XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command =
      "env HOME='" + home + "' XDG_DATA_HOME='" + home + "/data' XDG_RUNTIME_DIR='" + home + "' " +
      kInnerRun +
      "=1 timeout 120 dbus-run-session -- sh -c "
      "'printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\" --gtest_filter=KeychainContractTest.SecretService' '" +
      self + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // The keyring daemon may still be taking down its control folder as the bus goes, so an entry can
  // vanish under remove_all; that is no failure of the store, and a second pass finds the rest.
  std::error_code ignored;
  for (int pass = 0; pass < 3 && std::filesystem::exists(home, ignored); ++pass) {
    std::filesystem::remove_all(home, ignored);
  }
  EXPECT_EQ(status, 0) << "the checks failed under the private Secret Service";
}

}  // namespace
}  // namespace platform

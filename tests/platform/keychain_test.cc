/*
 * Checks the error texts, the fake store, and the libsecret store when its session bus is out of
 * reach. Failures come back as values, so the tests look at a result's error and compare its kind
 * or text. Each test of the fake builds its own instance, while the last test points the whole
 * process at a dead bus address before it creates the store.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

using Kind = KeychainError::Kind;

TEST(KeychainErrorTest, TextsOfEveryKind) {
  // The two strings change role with the kind: for kTooLong they are the attribute and its limit,
  // for kAmbiguous the match count and the list of matches.
  const struct {
    KeychainError error;
    const char* text;
  } cases[] = {
      {{Kind::kPlatformFailure, "boom", ""}, "Platform secure storage failure: boom"},
      {{Kind::kNoStorageAccess, "no bus", ""}, "Couldn't access platform secure storage: no bus"},
      {{Kind::kNoEntry, "", ""}, "No matching entry found in secure storage"},
      {{Kind::kBadEncoding, "", ""}, "Data is not UTF-8 encoded"},
      {{Kind::kTooLong, "account", "255"},
       "Attribute 'account' is longer than platform limit of 255 chars"},
      {{Kind::kInvalid, "service", "empty"}, "Attribute service is invalid: empty"},
      {{Kind::kAmbiguous, "2", "a, b"}, "Entry is matched by 2 credentials: a, b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(FakeKeychainTest, StoresReplacesDeletesAndRecords) {
  FakeKeychain keychain;
  EXPECT_EQ(keychain.get_password("s", "a").error().kind, Kind::kNoEntry);
  ASSERT_TRUE(keychain.set_password("s", "a", "one"));
  ASSERT_TRUE(keychain.set_password("s", "a", "two"));
  EXPECT_EQ(keychain.get_password("s", "a").value(), "two");
  EXPECT_EQ(keychain.get_password("s", "b").error().kind, Kind::kNoEntry);
  ASSERT_TRUE(keychain.delete_password("s", "a"));
  EXPECT_EQ(keychain.delete_password("s", "a").error().kind, Kind::kNoEntry);
  // One get, two sets, two gets and two deletes make seven: lookups and deletes that found nothing
  // are recorded too.
  EXPECT_EQ(keychain.calls().size(), 7u);
  EXPECT_EQ(keychain.calls().front(), (FakeKeychain::Call{"get", "s", "a"}));
}

TEST(FakeKeychainTest, RefusesEveryCallWhenTold) {
  FakeKeychain keychain;
  keychain.refuse(KeychainError{Kind::kNoStorageAccess, "locked", ""});
  EXPECT_EQ(keychain.set_password("s", "a", "x").error().kind, Kind::kNoStorageAccess);
  EXPECT_EQ(keychain.get_password("s", "a").error().kind, Kind::kNoStorageAccess);
  // The refusal, given once, covers both calls above, and the refused set must leave no item
  // behind.
  EXPECT_TRUE(keychain.items().empty());
}

// Where no Secret Service answers (CI has no session bus), every call fails as a store that
// cannot be reached, and quickly: the caller then uses its fallback.
TEST(LibsecretKeychainTest, FailsCleanlyWithoutSecretService) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvi-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto keychain = make_libsecret_keychain();
  auto stored = keychain->set_password("com.korvi.file-sync", "example.com#1", "secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, Kind::kNoStorageAccess);
  // The password passed in must not leak into the error text. The search is case-sensitive, so a
  // message that says "Secret Service" still passes.
  EXPECT_EQ(stored.error().to_string().find("secret"), std::string::npos);
  auto read = keychain->get_password("com.korvi.file-sync", "example.com#1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::kNoStorageAccess);
  EXPECT_FALSE(keychain->delete_password("com.korvi.file-sync", "example.com#1"));
}

}  // namespace
}  // namespace platform

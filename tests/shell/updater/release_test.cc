/*
 * Feeds literal versions, release documents, addresses and endpoint templates straight to the
 * updater's functions and compares the results. The version test turns text into parsed versions
 * through one helper, and the other tests pass their strings as they stand. Faulty documents are
 * matched by a substring of the error, so the wording around the quoted part may change but that
 * part may not. The tests share no state and can run in any order.
 */
#include "shell/updater/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace shell::updater {
namespace {

using ::testing::HasSubstr;

// Text that does not parse is recorded as a non-fatal failure naming it, and a default version is
// returned so the caller can go on without reading an empty result.
config::SemanticVersion v(std::string_view text) {
  auto parsed = config::parse_semantic_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(config::SemanticVersion{});
}

TEST(VersionPrecedence, FollowsSemanticVersioning) {
  // Each ranks below the next.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.1.3-rc.1", "1.1.3", "1.1.10", "1.2.0",
                             "2.0.0", "10.0.0"};
  // Comparing neighbours is enough to pin the order: 14 entries give 13 pairs. Several pairs would
  // fail if compared as plain text, such as beta.2 before beta.11, 1.1.3 before 1.1.10 and 2.0.0
  // before 10.0.0.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(version_precedence(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    // The swapped call catches a comparison that answers "less" whichever way round it is asked.
    EXPECT_EQ(version_precedence(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater)
        << ascending[i + 1] << " > " << ascending[i];
  }
  // Numeric identifiers rank by value even beyond 64 bits, and below every alphanumeric one, "-" too.
  const char* long_numbers[] = {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616",
                                "1.0.0-100000000000000000000", "1.0.0--", "1.0.0-a"};
  // The first entry is 2^64 - 1 and the second is one more, which would wrap to 0 in a 64-bit
  // integer. The third has 21 digits against 20 but starts with "10", so comparing digits as text
  // without looking at the length would put it too low.
  for (std::size_t i = 0; i + 1 < std::size(long_numbers); ++i) {
    EXPECT_EQ(version_precedence(v(long_numbers[i]), v(long_numbers[i + 1])), std::strong_ordering::less)
        << long_numbers[i] << " < " << long_numbers[i + 1];
    EXPECT_EQ(version_precedence(v(long_numbers[i + 1]), v(long_numbers[i])), std::strong_ordering::greater)
        << long_numbers[i + 1] << " > " << long_numbers[i];
  }
  EXPECT_EQ(version_precedence(v("1.0.0-alpha.99999999999999999999"), v("1.0.0-alpha.99999999999999999999")),
            std::strong_ordering::equal);
  // Build metadata after "+" takes no part in the ranking, with or without a pre-release, so a
  // rebuild of the same version does not count as newer.
  EXPECT_EQ(version_precedence(v("1.1.3+build.7"), v("1.1.3")), std::strong_ordering::equal);
  EXPECT_EQ(version_precedence(v("1.1.3-rc.1+a"), v("1.1.3-rc.1+b")), std::strong_ordering::equal);
}

TEST(ReleaseDocument, ReadsTheRequiredAndOptionalMembers) {
  // The unknown member "extra" must not make the document fail.
  auto document = parse_release_document(
      R"({"version":"1.2.0","url":"https://example.test/korvi","signature":"c2ln","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","extra":1})");
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->version, "1.2.0");
  EXPECT_EQ(document->url, "https://example.test/korvi");
  EXPECT_EQ(document->signature, "c2ln");
  EXPECT_EQ(document->notes, "Fixes");
  EXPECT_EQ(document->pub_date, "2026-12-01T10:00:00Z");

  // A null "notes" and a missing "pub_date" both read as absent. The plain http address passes
  // because its host is loopback.
  auto bare = parse_release_document(R"({"version":"1.2.0","url":"http://127.0.0.1:8/k","signature":"s","notes":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(ReleaseDocument, SaysWhatIsWrong) {
  // From the fourth row on, each body has a single fault. The last row shows that an optional
  // member may be absent or null, but a value of another type is still an error.
  const std::pair<const char*, const char*> cases[] = {
      {"<html>offline</html>", "the update document is not JSON"},
      {"", "the update document is not JSON"},
      {R"(["1.2.0","https://h/k","s"])", "not a JSON object"},
      {R"({"url":"https://h/k","signature":"s"})", "missing field `version`"},
      {R"({"version":"1.2.0","signature":"s"})", "missing field `url`"},
      {R"({"version":"1.2.0","url":"https://h/k"})", "missing field `signature`"},
      {R"({"version":120,"url":"https://h/k","signature":"s"})", "invalid type"},
      {R"({"version":"1.2","url":"https://h/k","signature":"s"})", "version is invalid"},
      {R"({"version":"1.2.0","url":"file:///etc/passwd","signature":"s"})", "not an https URL"},
      {R"({"version":"1.2.0","url":"http://h/k","signature":"s"})", "not an https URL"},
      {R"({"version":"1.2.0","url":"https://h/k","signature":"s","notes":5})", "invalid type"},
  };
  for (const auto& [body, error] : cases) {
    auto document = parse_release_document(body);
    ASSERT_FALSE(document) << body;
    EXPECT_THAT(document.error(), HasSubstr(error)) << body;
  }
}

TEST(ReleaseDocument, OnlyHttpsOrLoopbackHttpAddressesAreFetched) {
  const std::pair<const char*, bool> cases[] = {
      {"https://korvi.chat/downloads/k", true},     {"HTTPS://Korvi.Chat/k", true},
      {"http://127.0.0.1:8080/k", true},            {"http://localhost/k", true},
      {"http://[::1]:9/k", true},                   {"http://korvi.chat/k", false},
      {"http://127.0.0.1.example/k", false},        {"http://localhost.example/k", false},
      {"http://10.0.0.1/k", false},                 {"ftp://127.0.0.1/k", false},
      {"file:///tmp/k", false},                     {"not a url", false},
  };
  for (const auto& [url, fetched] : cases) EXPECT_EQ(secure_update_url(url), fetched) << url;
}

TEST(Endpoint, PutsThePlatformTargetInPlaceOfThePlaceholder) {
  EXPECT_EQ(endpoint_for_target("https://korvi.chat/downloads/desktop-update-{{target}}.json", "linux-x86_64"),
            "https://korvi.chat/downloads/desktop-update-linux-x86_64.json");
  // Each occurrence of the placeholder is replaced, and a template without one comes back
  // unchanged.
  EXPECT_EQ(endpoint_for_target("https://h/{{target}}/{{target}}", "t"), "https://h/t/t");
  EXPECT_EQ(endpoint_for_target("https://h/plain", "t"), "https://h/plain");
#if defined(__x86_64__)
  EXPECT_EQ(platform_target(), "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(platform_target(), "linux-aarch64");
#endif
}

}  // namespace
}  // namespace shell::updater

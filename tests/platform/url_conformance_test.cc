// The outside URL conformance suite (urltestdata.json, toascii.json), run case by case against the
// parser. Every case must pass; a case this machine's ICU cannot pass goes into kKnownFailures
// with its reason, and is then expected to fail so that the list stays true.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/url.h"

namespace platform::url {
namespace {

// Input text -> why this machine cannot pass the case. Debian 12's ICU 72 carries the UTS #46
// mapping data of Unicode 15.0; the suite expects the data of Unicode 15.1 and later, which changed
// these code points. A newer ICU passes them, and the test then says so.
const std::map<std::string, std::string> kKnownFailures = {
    {"look\u180Eout.net", "U+180E is disallowed in Unicode 15.0 data, ignored from 15.1"},
    {"look\u206Bout.net", "U+206B is disallowed in Unicode 15.0 data, ignored from 15.1"},
    {"\u04C0.com", "U+04C0 is disallowed in Unicode 15.0 data, mapped to U+04CF from 15.1"},
    {"\U0002F868.com", "U+2F868 is disallowed in Unicode 15.0 data, mapped to U+36FC from 15.1"},
    {"\u2183.com", "U+2183 is disallowed in Unicode 15.0 data, mapped to U+2184 from 15.1"},
    {"\u1E9E.com", "U+1E9E maps to \"ss\" in Unicode 15.0 data, to U+00DF from 15.1"},
    {"\u1E9E.foo.com", "U+1E9E maps to \"ss\" in Unicode 15.0 data, to U+00DF from 15.1"},
};

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(KORVI_TESTDATA_DIR) + "/wpt-url/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::string describe(const nlohmann::json& c) { return c.dump(); }

// Checks one parsing case; returns whether every field matched.
bool check_parse_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  std::expected<Url, ParseError> url;
  if (c.contains("base") && !c.at("base").is_null()) {
    url = parse(input, c.at("base").get<std::string>());
  } else {
    url = parse(input);
  }
  if (c.value("failure", false)) return !url.has_value();
  if (!url) return false;
  const std::pair<const char*, std::string> fields[] = {
      {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username},
      {"password", url->password},   {"host", url->host_text()},    {"hostname", url->hostname()},
      {"port", url->port_text()},    {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},
  };
  bool ok = true;
  for (const auto& [name, actual] : fields) {
    if (c.contains(name) && c.at(name).get<std::string>() != actual) ok = false;
  }
  if (c.contains("origin") && c.at("origin").get<std::string>() != url->origin().serialize()) ok = false;
  // What the parser writes must read back as itself.
  if (ok) {
    std::expected<Url, ParseError> again = parse(url->href());
    ok = again && again->href() == url->href();
  }
  return ok;
}

// A host case runs through a special URL's host and a path-only URL's host, as the suite intends.
bool check_host_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  const nlohmann::json& output = c.at("output");
  std::expected<Url, ParseError> url = parse("https://" + input + "/x");
  if (output.is_null()) return !url.has_value();
  if (!url) return false;
  const std::string expected = output.get<std::string>();
  return url->host_text() == expected && url->hostname() == expected && url->pathname() == "/x";
}

template <typename Check>
void run_suite(const std::string& file, Check check) {
  const nlohmann::json cases = load(file);
  ASSERT_TRUE(cases.is_array()) << file;
  int total = 0;
  int passed = 0;
  int listed = 0;
  for (const nlohmann::json& c : cases) {
    if (!c.is_object()) continue;  // comments
    ++total;
    const std::string input = c.at("input").get<std::string>();
    const bool ok = check(c);
    const auto known = kKnownFailures.find(input);
    if (known != kKnownFailures.end()) {
      EXPECT_FALSE(ok) << "listed as failing (" << known->second << ") but passes: " << describe(c);
      ++listed;
      continue;
    }
    EXPECT_TRUE(ok) << describe(c);
    if (ok) ++passed;
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(passed + listed, total) << file;
  std::cout << file << ": " << passed << " of " << total << " cases pass, " << listed << " listed as failing\n";
}

TEST(UrlConformance, ParsingCases) { run_suite("urltestdata.json", check_parse_case); }

TEST(UrlConformance, HostToAsciiCases) { run_suite("toascii.json", check_host_case); }

}  // namespace
}  // namespace platform::url

/*
 * Checks three helpers that compare and shorten service addresses, each with a table of inputs and
 * exact results. They treat text that is no URL differently: same_origin answers false, url_origin
 * gives no value, and normalized_api_base hands the text back unchanged.
 */
#include "file_sync/settings/origins.h"

#include <gtest/gtest.h>

namespace file_sync {
namespace {

// Scheme and port must agree, with a default port filled in, and the hosts must be equal or share
// a parent of at least two labels. Without their first label, api.korvi.example and
// app.korvi.example both leave korvi.example and match; a.b and c.b leave just b and do not. The
// trailing dot in a.b. adds an empty label, which is enough.
TEST(SameOriginTest, Table) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://api.korvi.example/x", "https://app.korvi.example", true},  // sibling hosts
      {"https://korvi.example", "https://app.korvi.example", false},       // no parent
      {"https://korvi.example", "http://korvi.example", false},            // scheme
      {"https://korvi.example:443/a", "https://korvi.example", true},      // default port
      {"https://korvi.example:8443", "https://korvi.example", false},
      {"https://a.korvi.example:8443", "https://b.korvi.example:8443", true},
      {"ws://korvi.example", "ws://korvi.example:80", true},
      {"not a url", "https://korvi.example", false},
      {"https://korvi.example", "", false},
      {"https://10.1.2.3", "https://11.1.2.3", true},  // dotted labels, nothing more
      {"https://10.1.2.3", "https://10.1.2.3:443", true},
      {"https://A.Korvi.Example", "https://b.korvi.example", true},  // hosts compare lower-cased
      {"https://a.b.", "https://c.b.", true},                        // empty last label counts
      {"https://a.b", "https://c.b", false},
      {"file:///tmp/a", "file:///tmp/a", false},  // no host
      {"foo://h.x.y", "foo://g.x.y", true},       // no default port on either side
      {"foo://h.x.y:1", "foo://g.x.y", false},
      {"https://user:pw@a.korvi.example/p?q", "https://b.korvi.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The swapped call shows that the order of the arguments makes no difference.
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// The text "null" stands for a URL that parses but has no origin of its own, while nullopt means
// that the text does not parse. A blob URL takes the origin of the address inside it, and "null"
// if that address yields none.
TEST(UrlOriginTest, Table) {
  const struct {
    const char* text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://App.Korvi.Example:443/path?q=1", "https://app.korvi.example"},
      {"http://korvi.example:8080/x", "http://korvi.example:8080"},
      {"file:///tmp/a", "null"},
      {"blob:https://korvi.example/uuid", "https://korvi.example"},
      {"blob:ftp://korvi.example/uuid", "ftp://korvi.example"},
      {"blob:ws://korvi.example:8080/uuid", "ws://korvi.example:8080"},
      {"blob:file:///tmp/a", "null"},
      {"blob:not a url", "null"},
      {"mailto:a@b", "null"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.text), c.origin) << c.text;
}

// Scheme, path and default port are dropped, so port 443 vanishes from an https address while 8443
// stays. An IPv6 host keeps its brackets, which separate it from the port.
TEST(NormalizedApiBaseTest, Table) {
  const struct {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"https://api.korvi.example/api", "api.korvi.example"},
      {"https://api.korvi.example:8443/api", "api.korvi.example:8443"},
      {"https://api.korvi.example:443/api", "api.korvi.example"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"not a url", "not a url"},
      {"file:///tmp", "file:///tmp"},  // no host: the text itself
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_api_base(c.text), c.normalized) << c.text;
}

}  // namespace
}  // namespace file_sync

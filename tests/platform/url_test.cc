// What the application relies on beyond the conformance suite: the failure messages that commands
// pass on, origins, the parts callers read, the pathname setter, and bounded work on hostile input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/url.h"

namespace platform::url {
namespace {

using ::testing::ElementsAre;

// Each message is compared word for word, so rewording one in the parser breaks this test. The
// inputs are picked so that each one meets a single problem: 65536 is one past the highest port,
// "8o" has a letter among the digits, and the IPv6 case has nine pieces where eight fit.
TEST(Url, FailureMessages) {
  struct Case {
    const char* input;
    const char* base;  // nullptr: no base
    const char* message;
  };
  const Case cases[] = {
      {"/downloads/x.pdf", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"x", "mailto:someone@example.com", "relative URL with a base that has an opaque path"},
      {"http://example.com:65536/", nullptr, "invalid port number"},
      {"http://example.com:8o/", nullptr, "invalid port number"},
      {"https://", nullptr, "empty host"},
      {"https://user@/", nullptr, "empty host"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://a%25b/", nullptr, "invalid domain character"},
      {"http://\xe2\x80\x8d\xc3\xa9/", nullptr, "invalid international domain name"},
      {"foo://a b/", nullptr, "invalid host character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::expected<Url, ParseError> url = c.base ? parse(c.input, c.base) : parse(c.input);
    // The streamed text is evaluated only when the assertion fails, that is, when there is a
    // value, so reading the URL here is valid.
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().message, c.message);
  }
  // A base that does not parse fails the parse with the base's own message.
  std::expected<Url, ParseError> url = parse("a", "relative");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message, "relative URL without a base");
}

TEST(Url, Origins) {
  // A port that is the scheme's default is left out, as 443 for https and 21 for ftp, while 8080
  // stays. A blob URL takes the origin of the http or https URL inside it. With anything else
  // inside, and for file, mailto and unknown schemes, the origin is opaque and is written as
  // "null".
  const std::pair<const char*, const char*> cases[] = {
      {"https://EXAMPLE.com:443/a/b?c#d", "https://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"wss://example.com:443/", "wss://example.com"},
      {"ftp://example.com:21/", "ftp://example.com"},
      {"http://[::1]:80/", "http://[::1]"},
      {"blob:https://example.com:8443/uuid", "https://example.com:8443"},
      {"blob:ftp://example.com/", "null"},
      {"blob:not a url", "null"},
      {"file:///home/a/x.txt", "null"},
      {"mailto:someone@example.com", "null"},
      {"web+demo://host/", "null"},
  };
  for (const auto& [input, origin] : cases) {
    SCOPED_TRACE(input);
    std::expected<Url, ParseError> url = parse(input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->origin().serialize(), origin);
  }
}

TEST(Url, PartsCallersRead) {
  // One input covers several steps. Scheme and host come out in lower case, while "%40" in the
  // user name stays encoded. In the path "." is dropped and ".." removes "a%20b", which leaves
  // cool, download and x. Port 8443 is kept because it is not the default of https.
  std::expected<Url, ParseError> url = parse("HTTPS://u%40:p@Sub.Example.COM:8443/cool/a%20b/./../download/x?q=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u%40");
  EXPECT_EQ(url->password, "p");
  ASSERT_TRUE(url->host.has_value());
  EXPECT_EQ(url->host->kind, HostKind::kDomain);
  EXPECT_EQ(url->hostname(), "sub.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_THAT(url->path, ElementsAre("cool", "download", "x"));
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "top");

  std::expected<Url, ParseError> ipv4 = parse("http://0x7f.1:80/");
  ASSERT_TRUE(ipv4.has_value());
  EXPECT_EQ(ipv4->host->kind, HostKind::kIpv4);
  EXPECT_EQ(ipv4->host->ipv4, 0x7f000001u);
  EXPECT_EQ(ipv4->port, std::nullopt);  // the default port is dropped

  std::expected<Url, ParseError> ipv6 = parse("http://[0:0::1]/");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->host->kind, HostKind::kIpv6);
  // The address is held as eight 16-bit pieces, so the final 1 of "::1" is at index 7.
  EXPECT_EQ(ipv6->host->ipv6[7], 1);
  EXPECT_EQ(ipv6->hostname(), "[::1]");

  std::expected<Url, ParseError> file = parse("file://localhost/home/a%20b/c");
  ASSERT_TRUE(file.has_value());
  // For a file URL "localhost" turns into a host that is present but empty. The mailto URL below
  // has no host at all.
  EXPECT_EQ(file->host->kind, HostKind::kEmpty);
  EXPECT_THAT(file->path, ElementsAre("home", "a%20b", "c"));

  std::expected<Url, ParseError> mail = parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->host.has_value());
  EXPECT_EQ(mail->opaque_path, "someone@example.com");
}

TEST(Url, SetPathname) {
  struct Case {
    const char* url;
    const char* path;
    const char* href;
  };
  // The setter adds a missing leading slash, resolves dot segments and encodes "?" and "#", so a
  // path can never start a query or fragment. Query and fragment stay as they were. In
  // "web+demo:/.//x" the "/." is written because, without a host, a path starting with "//" would
  // read back as a host.
  const Case cases[] = {
      {"https://app.example.com:8443/home?x=1#y", "/documents", "https://app.example.com:8443/documents?x=1#y"},
      {"https://example.com/a/b", "c d/./e/../f", "https://example.com/c%20d/f"},
      {"https://example.com/a", "/?#", "https://example.com/%3F%23"},
      {"https://example.com/a", "", "https://example.com/"},
      {"web+demo://h/a", "x", "web+demo://h/x"},
      {"web+demo:/a", "//x", "web+demo:/.//x"},
      {"mailto:a@b", "/x", "mailto:a@b"},  // an opaque path stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::expected<Url, ParseError> url = parse(c.url);
    ASSERT_TRUE(url.has_value());
    url->set_pathname(c.path);
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(Url, PercentDecode) {
  // A "%" without two hex digits after it is copied as it is, and decoding goes on behind it:
  // "%zz%41" gives "%zzA". The decoded NUL needs an explicit length, since a plain literal would
  // end before it.
  const std::pair<const char*, std::string> cases[] = {
      {"a%20b", "a b"}, {"%41%6a", "Aj"}, {"%", "%"}, {"%4", "%4"}, {"%zz%41", "%zzA"}, {"%00", std::string(1, '\0')},
  };
  for (const auto& [input, decoded] : cases) EXPECT_EQ(percent_decode(input), decoded) << input;
}

TEST(Url, HostileInputIsBounded) {
  const std::string big(1 << 20, 'a');
  // The last two strings carry a length because a literal alone would stop at an embedded NUL. The
  // lengths must match the bytes: "a\0b:c" has 5, the one with ill-formed UTF-8 has 20.
  const std::vector<std::string> inputs = {
      "https://" + big + "/",
      "https://example.com/" + std::string(1 << 20, '/'),
      "https://example.com/" + [] {
        std::string dots;
        for (int i = 0; i < 100000; ++i) dots += "../";
        return dots;
      }(),
      "https://example.com:" + std::string(100000, '0') + "80/",
      "https://" + std::string(100000, '@') + "h/",
      std::string("http://\xff\xfe\xc0\x80/\xed\xa0\x80?\xf4\x90\x80\x80", 20),
      std::string("a\0b:c", 5),
  };
  for (const std::string& input : inputs) {
    std::expected<Url, ParseError> url = parse(input);
    // Either outcome is fine for these inputs. A URL that parses must read back as itself, and a
    // failure must come with a message.
    if (url) {
      std::expected<Url, ParseError> again = parse(url->href());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->href(), url->href());
    } else {
      EXPECT_FALSE(url.error().message.empty());
    }
  }
  std::expected<Url, ParseError> port = parse("https://example.com:" + std::string(100000, '0') + "80/");
  ASSERT_TRUE(port.has_value());
  // Leading zeros must neither overflow the number nor count against a digit limit. The 80 remains
  // visible because the default of https is 443.
  EXPECT_EQ(port->port, 80);
  std::expected<Url, ParseError> bytes = parse("http://example.com/\xff");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->pathname(), "/%EF%BF%BD");  // ill-formed UTF-8 reads as U+FFFD
}

}  // namespace
}  // namespace platform::url

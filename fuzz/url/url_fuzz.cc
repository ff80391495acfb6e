// Feeds arbitrary bytes to the URL parser, alone and against a base. Besides crashes and hangs it
// stops on a URL whose serialization does not read back as the same URL, and on a failure without
// a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"

namespace {

void check(const std::expected<platform::url::Url, platform::url::ParseError>& url) {
  if (!url) {
    if (url.error().message.empty()) std::abort();
    return;
  }
  const std::string href = url->href();
  const auto again = platform::url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)url->origin().serialize();
  (void)url->host_text();
  platform::url::Url copy = *url;
  copy.set_pathname(href);
  const auto after_set = platform::url::parse(copy.href());
  if (!after_set || after_set->href() != copy.href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto http_base = platform::url::parse("https://user:pass@example.com:8080/a/b/c?q#f");
  static const auto file_base = platform::url::parse("file:///C:/dir/file");
  static const auto opaque_base = platform::url::parse("mailto:someone@example.com");
  check(platform::url::parse(input));
  check(platform::url::parse(input, &*http_base));
  check(platform::url::parse(input, &*file_base));
  check(platform::url::parse(input, &*opaque_base));
  (void)platform::url::parse_host(input, false);
  (void)platform::url::parse_host(input, true);
  (void)platform::url::domain_to_ascii(input, true);
  return 0;
}

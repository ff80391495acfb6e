// Feeds arbitrary bytes to the JSON parser and the record reader. Whatever the input, parsing must
// end with a value or an error, never a crash or a hang; a parsed value must write back, in both
// styles, to text that parses to the same value; the bytes written as a string must read back as
// their lossy UTF-8 form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/unicode.h"

namespace fuzzjson {

namespace json = platform::json;

struct Item {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  bool flag = false;
  double ratio = 0;
};
constexpr auto json_record(json::Tag<Item>) {
  return json::record<Item>("Item", json::required("id", &Item::id),
                            json::object_only("parent_id", &Item::parent_id),
                            json::required("name", &Item::name), json::defaulted("size", &Item::size),
                            json::defaulted("count", &Item::count),
                            json::defaulted("flag", &Item::flag),
                            json::defaulted("ratio", &Item::ratio));
}

struct Root {
  std::string stamp;
  std::vector<Item> items;
  std::map<std::int64_t, Item> by_id;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> bytes;
};
constexpr auto json_record(json::Tag<Root>) {
  return json::record<Root>("Root", json::defaulted("stamp", &Root::stamp),
                            json::defaulted("items", &Root::items),
                            json::defaulted("by_id", &Root::by_id),
                            json::defaulted("headers", &Root::headers),
                            json::defaulted("bytes", &Root::bytes));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzjson;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any bytes written as a string read back, as the lossy UTF-8 form of those bytes.
  auto as_string = json::parse(json::to_text(std::string(text)));
  check(as_string.has_value() && as_string->as_string() != nullptr);
  check(*as_string->as_string() == platform::lossy_utf8(text));
  auto value = json::parse(text);
  if (!value) {
    check(!value.error().message.empty());
    check(!value.error().to_string().empty());
    return 0;
  }
  for (json::Style style : {json::Style::kCompact, json::Style::kPretty}) {
    std::string written = json::to_text(*value, style);
    auto again = json::parse(written);
    check(again.has_value());
    check(*again == *value);
  }
  auto root = json::read<Root>(*value);
  if (root) {
    auto again = json::read_text<Root>(json::to_text(*root));
    check(again.has_value());
  } else {
    check(!root.error().message.empty());
  }
  (void)json::read<std::vector<std::uint8_t>>(*value);
  return 0;
}

// Feeds arbitrary calls to the access check of the real table: lines are the command, the caller
// ("local" or a URL), the window label and the web view label. Whatever comes in, the check must
// not crash, and it may admit only granted commands called from window "main".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const config::CommandAccessTable table = *config::build_command_access_table("https://korvi.chat");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (int i = 0; i < 3; ++i) {
    auto end = input.find('\n');
    fields.push_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  }
  fields.push_back(input);
  auto origin = fields[1] == "local" ? config::CallOrigin::local() : config::CallOrigin::remote(std::string(fields[1]));
  auto decision = config::decide_command_access(table, fields[0], origin, fields[2], fields[3]);
  if (!std::holds_alternative<config::RefusedCall>(decision)) {
    if (!table.allowed.contains(fields[0]) || fields[2] != "main") std::abort();
  }
  config::PagePattern::compile(fields[1]);
  return 0;
}

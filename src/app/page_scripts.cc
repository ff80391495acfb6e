#include "app/page_scripts.h"

#include <span>

#include "config/embedded.h"

namespace config {
// Generated from assets/page/*_init.js when building (see this folder's CMakeLists.txt).
std::span<const EmbeddedFile> embedded_app_page_scripts();
}  // namespace config

namespace app {
namespace {

std::string_view script(std::string_view path) {
  for (const auto& file : config::embedded_app_page_scripts()) {
    if (file.path == path) return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
  }
  return {};
}

}  // namespace

std::string_view local_files_init_script() { return script("/local_files_init.js"); }
std::string_view bridge_init_script() { return script("/bridge_init.js"); }

}  // namespace app

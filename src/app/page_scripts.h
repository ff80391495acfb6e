// The two page scripts that setup adds to window "main", in this order: the local-files installer
// (assets/page/local_files_init.js) and the bridge script (assets/page/bridge_init.js). Both are
// files of assets/, embedded when the program is built; the texts are constant data that any
// thread may read.
#pragma once

#include <string_view>

namespace app {

// LOCAL_FILES_INIT_SCRIPT
std::string_view local_files_init_script();
// BRIDGE_INIT_SCRIPT
std::string_view bridge_init_script();

}  // namespace app

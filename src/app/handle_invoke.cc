#include "app/handle_invoke.h"

namespace app {

bool handle_invoke(shell::InvokeRequest& /*call*/) { return false; }

}  // namespace app

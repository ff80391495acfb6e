#include "updates/update_thread.h"

#if !__has_include("local_files/local_files.h")
namespace updates {

// stand-in until localfiles lands: without the local-files state no document can have been handed
// to the application. The real rule is in update_thread.cc and takes over once the header exists.
bool may_restart(shell::App& /*app*/) { return true; }

}  // namespace updates
#endif

// Stand-ins for what start-up calls from areas that have not landed yet (see app/standins.h).
#include "app/standins.h"

#include <condition_variable>
#include <mutex>

#include "file_sync/settings/login_item.h"

namespace file_sync {

// stand-in until worker lands: the login item is brought in step, then the thread only waits.
void sync_thread_main(std::shared_ptr<SyncShared> shared) {
  sync_login_item(*shared);
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
}

}  // namespace file_sync

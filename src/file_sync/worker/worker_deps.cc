/*
 * Supplies two WorkerDeps defaults: a timed wait without a predicate, leaving the recheck to its
 * caller, and a curl client factory.
 */
#include "file_sync/worker/worker_deps.h"

#include "file_sync/api/http_sync_api.h"

namespace file_sync {

void wait_on_wake_signal(SyncShared& shared, std::unique_lock<std::mutex>& lock, platform::Duration max) {
  shared.wake_signal.wait_for(lock, max);
}

std::shared_ptr<platform::http::Client> make_sync_http_client() {
  return platform::http::make_curl_http_client(sync_http_settings());
}

}  // namespace file_sync

// The fake service's name check (a create or a move onto a name a live item has in the same folder
// is refused with 409 "exists") kept in step with every change of the fake's items.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "file_sync/api/http_sync_api.h"
#include "support/fake_sync_service.h"

namespace file_sync {
namespace {

using test_support::FakeSyncService;

// "ok", "exists" for a 409 of that code, else the error's code.
template <typename T>
std::string outcome(const std::expected<T, SyncError>& result) {
  if (result) return "ok";
  const Api* api = as_api(result.error());
  if (api != nullptr && api->status == 409) return std::string(error_code(result.error()));
  return "error " + std::string(error_code(result.error()));
}

TEST(FakeServiceNames, TakenOnlyByLiveItemsWhereTheyAreNow) {
  FakeSyncService service;
  HttpSyncApi api(service.api_base(), service.token());
  const std::int64_t docs = service.add_folder("Docs");
  const std::int64_t other = service.add_folder("Other");
  const std::int64_t file = service.add_file("a.txt", "x", docs);

  // Files and folders share one name space per folder; letter case counts.
  EXPECT_EQ(outcome(api.create_folder("Docs", std::nullopt)), "exists");
  EXPECT_EQ(outcome(api.create_folder("a.txt", docs)), "exists");
  EXPECT_EQ(outcome(api.patch_folder(other, "Docs", std::nullopt)), "exists");
  EXPECT_EQ(outcome(api.create_folder("docs", std::nullopt)), "ok");
  EXPECT_EQ(outcome(api.create_folder("a.txt", other)), "ok");

  // An item keeping its own name is not in its own way; a move frees the old name.
  EXPECT_EQ(outcome(api.patch_file(file, "a.txt", docs)), "ok");
  EXPECT_EQ(outcome(api.patch_file(file, "b.txt", docs)), "ok");
  EXPECT_EQ(outcome(api.create_folder("a.txt", docs)), "ok");
  EXPECT_EQ(outcome(api.create_folder("b.txt", docs)), "exists");
  service.move_file(file, "c.txt", std::nullopt);
  EXPECT_EQ(outcome(api.create_folder("b.txt", docs)), "ok");
  EXPECT_EQ(outcome(api.create_folder("c.txt", std::nullopt)), "exists");

  // Deleted items leave their names free; restored ones take them again; purged ones are gone.
  service.delete_file(file);
  EXPECT_EQ(outcome(api.create_folder("c.txt", std::nullopt)), "ok");
  const std::int64_t old = service.add_folder("Old");
  service.move_folder(old, "Older", other);
  EXPECT_EQ(outcome(api.create_folder("Old", std::nullopt)), "ok");
  service.delete_folder(other);
  EXPECT_EQ(outcome(api.create_folder("Other", std::nullopt)), "ok");
  const std::int64_t gone = service.add_folder("Gone");
  service.delete_folder(gone);
  service.purge(gone);
  EXPECT_EQ(outcome(api.create_folder("Gone", std::nullopt)), "ok");
  const std::int64_t back = service.add_folder("Back");
  service.delete_folder(back);
  ASSERT_TRUE(api.restore({}, {back}));
  EXPECT_EQ(outcome(api.patch_folder(docs, "Back", std::nullopt)), "exists");
}

}  // namespace
}  // namespace file_sync

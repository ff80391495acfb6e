/*
 * Turns the result of an engine run into what the user sees and what is kept on disk.
 * store_run_result leads: a failure updates part of the status and records the error, while a
 * success stamps the time, announces new holds and fills the whole entry; both end in a save.
 * save_state_after_run avoids needless writes by checking the mark in runtime.written, which pairs
 * a digest of the state with the stamp of the file that holds it.
 */
#include "file_sync/worker/results.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "texts/texts.h"
#include "file_sync/names/names.h"
#include "file_sync/settings/save_state.h"
#include "file_sync/settings/state_file.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace file_sync {

std::vector<TopFolder> list_top_folders(const Tree& tree) {
  std::vector<TopFolder> top;
  for (const RemoteFolder& folder : tree.folders) {
    if (!folder.parent_id && !is_ignored_name(folder.name)) top.push_back(TopFolder{folder.id, folder.name});
  }
  std::stable_sort(top.begin(), top.end(), [](const TopFolder& a, const TopFolder& b) { return name_less(a.name, b.name); });
  return top;
}

void notify_new_holds(SyncShared& shared, const std::vector<Hold>& holds) {
  // Held to the end of the method, so two calls at once cannot both find the same key new.
  auto notified = shared.notified_hold_keys.lock();
  std::vector<const Hold*> fresh;
  for (const Hold& hold : holds) {
    if (!notified->contains(hold.key)) fresh.push_back(&hold);
  }
  {
    auto notifier = shared.notifier.lock();
    if (*notifier) {
      for (const Hold* hold : fresh) {
        std::string title(texts::localized_text("notice_title"));
        const std::string_view body_id = hold->side == "computer" ? "notice_computer" : "notice_korvi";
        std::string body = texts::fill_placeholder(texts::localized_text(body_id), "{files}", texts::files_phrase(hold->files));
        (**notifier)(title, body);
      }
    }
  }
  // Outside the check for a notifier: a hold first met with none installed stays unannounced even
  // if one is installed later.
  for (const Hold* hold : fresh) notified->insert(hold->key);
}

void save_state_after_run(SyncShared& shared, const Account& account, AccountRuntime& runtime, StateSinceSave since) {
  SyncState& state = runtime.state;
  const std::optional<std::int64_t> synced_at = state.last_synced_at;
  const auto recent = [&](const std::optional<std::int64_t>& written) {
    if (!written || !synced_at) return written == synced_at;
    // The distance counts in both directions, so a clock set back is handled too. 600,000 ms apart
    // is still recent; 600,001 ms is not.
    const std::int64_t apart = *synced_at > *written ? *synced_at - *written : *written - *synced_at;
    return apart <= std::chrono::duration_cast<std::chrono::milliseconds>(kStateTimeRefresh).count();
  };
  const auto& mark = runtime.written;
  // Reads through the mark, so callers test that there is one first.
  const auto still_written = [&] {
    return recent(mark->synced_at) && platform::file_stamp(runtime.state_path) == mark->file;
  };
  // The whole state's text for a digest is most of what an attempt at rest would cost.
  if (since == StateSinceSave::kSame && mark && still_written()) return;

  // The time is left out of the digest, or each successful run would look like a changed state. It
  // is put back before any return.
  state.last_synced_at.reset();
  const platform::Sha256Digest content = platform::sha256(sync_state_text(state));
  state.last_synced_at = synced_at;
  if (mark && mark->content == content && still_written()) return;
  // Cleared before the write, so that a failed save leaves no mark and the next call writes again.
  runtime.written.reset();
  if (!save_sync_state(shared, account, state, runtime.state_path)) return;
  // If the file's stamp cannot be read, no mark is set and the next save writes again.
  if (auto file = platform::file_stamp(runtime.state_path)) runtime.written = StateFileMark{content, synced_at, *file};
}

bool store_run_result(SyncShared& shared, const Account& account, AccountRuntime& runtime, const Tree& tree,
                      std::expected<RunOutcome, SyncError> result, const platform::Clock& clock,
                      StateSinceSave since) {
  std::vector<TopFolder> top_folders = list_top_folders(tree);
  if (!result) {
    {
      auto status = shared.status.lock();
      AccountStatus& entry = (*status)[account.workspace_id];
      entry.top_folders = std::move(top_folders);
      entry.recent = runtime.state.activity;
    }
    record_attempt_error(shared, account, runtime, result.error(), clock.monotonic_now());
    // Leaves `since` at its default, because a run that failed may have changed the state before
    // it stopped.
    save_state_after_run(shared, account, runtime);
    return false;
  }

  // A clock before 1970 counts as 0.
  const std::int64_t ms = std::max<std::int64_t>(clock.unix_millis(), 0);
  runtime.state.last_synced_at = ms;
  RunOutcome& outcome = *result;
  // Comes before the holds are moved into the status entry below, which leaves the outcome without
  // them.
  notify_new_holds(shared, outcome.holds);
  {
    auto status = shared.status.lock();
    AccountStatus& entry = (*status)[account.workspace_id];
    entry.state = AccountState::kIdle;
    entry.current.reset();
    entry.last_synced_at = ms;
    entry.synced_files = runtime.state.files.size();
    entry.problems = std::move(outcome.problems);
    entry.top_folders = std::move(top_folders);
    entry.holds = std::move(outcome.holds);
    entry.recent = runtime.state.activity;
  }
  save_state_after_run(shared, account, runtime, since);
  return outcome.more_work;
}

}  // namespace file_sync

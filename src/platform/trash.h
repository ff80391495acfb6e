// Moves local files and folders to the user's Trash instead of deleting them. It is file sync's
// only way of removing a local item, so nothing it removes is lost for good. Implementations keep
// no state between calls and may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves `item` (a relative path is taken from the current folder) to the Trash. On failure the
  // item stays where it was and the error's to_string() reads
  // "Error during a `trash` operation: ..."; its kind is always kIo.
  virtual std::expected<void, Error> move_to_trash(const std::filesystem::path& item) = 0;
};

// The freedesktop Trash of the user's data folder (XDG_DATA_HOME) and of mounted volumes, through
// GIO. Never falls back to deleting.
class GioTrash final : public Trash {
 public:
  std::expected<void, Error> move_to_trash(const std::filesystem::path& item) override;
};

// The process-wide GIO Trash.
Trash& system_trash();

// system_trash().move_to_trash(item).
std::expected<void, Error> move_to_trash(const std::filesystem::path& item);

// The display text of a failed trash move: "Error during a `trash` operation: {record}".
Error trash_error(std::string record);

// The failure record of a refusal by the system: Unknown { description: "..." } with the
// description escaped as a quoted debug text.
std::string trash_refusal_record(std::string_view description);

// A Trash for tests: records every path it is asked to move, moves the item into its own folder
// (so the item really leaves its place, as with the real Trash) and can be told to refuse.
// Thread-safe.
class FakeTrash final : public Trash {
 public:
  // Items are moved below `bin`, which must exist, named by a counter; with an empty `bin` the
  // item is only recorded, not moved.
  explicit FakeTrash(std::filesystem::path bin = {}) : bin_(std::move(bin)) {}

  std::expected<void, Error> move_to_trash(const std::filesystem::path& item) override;

  // Makes every later move fail as a refusal with `description` (empty: succeed again).
  void refuse_with(std::string description);
  // Makes moves of exactly this absolute path fail as a refusal.
  void refuse_path(std::filesystem::path path);
  // Every path asked for, in call order, including refused ones.
  std::vector<std::filesystem::path> requests() const;
  // The paths that were moved.
  std::vector<std::filesystem::path> moved() const;

 private:
  const std::filesystem::path bin_;
  mutable std::mutex mu_;
  std::string refusal_;                        // Guarded by mu_.
  std::set<std::filesystem::path> refused_;    // Guarded by mu_.
  std::vector<std::filesystem::path> requests_;  // Guarded by mu_.
  std::vector<std::filesystem::path> moved_;     // Guarded by mu_.
};

}  // namespace platform

/*
 * Sends an item to the desktop's Trash through GIO: the path is resolved, handed over as a GFile,
 * and a failure is wrapped in the shared trash error texts.
 */
#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

#include "platform/trash.h"
#include "platform/trash_path.h"

namespace platform {

std::expected<void, Error> GioTrash::move_to_trash(const std::filesystem::path& item) {
  auto resolved = resolve_trash_path(item);
  if (!resolved) return std::unexpected(resolved.error());

  // The new GFile reference belongs to this function, and the deleter releases it on each return.
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(resolved->c_str()), g_object_unref);
  GError* raw_error = nullptr;
  // g_file_trash moves the item into a Trash folder or fails; it never deletes it.
  if (g_file_trash(file.get(), nullptr, &raw_error)) return {};
  // GIO passes ownership of the error to the caller.
  std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, g_error_free);
  const std::string description = error ? error->message : "unknown error";
  return std::unexpected(trash_error(trash_refusal_record(
      fmt::format("While deleting '{}', `g_file_trash` failed: {}", resolved->string(), description))));
}

Trash& system_trash() {
  // Constructed on first use; the language makes that safe when threads race.
  static GioTrash trash;
  return trash;
}

std::expected<void, Error> move_to_trash(const std::filesystem::path& item) { return system_trash().move_to_trash(item); }

}  // namespace platform

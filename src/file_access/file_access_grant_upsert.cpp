/*
 * Turns a path the user approved for good into a stored grant. The path is resolved, pinned, made
 * canonical and then written, all under the file policy write lock, so code that reads the rules
 * under the read lock sees them either before or after the change. Each step that fails returns
 * its error before anything is stored.
 */
#include "file_access/file_access_grant_upsert.hpp"

#include <filesystem>
#include <system_error>

#include "file_access/effective_access_roots.hpp"
#include "file_access/file_access_grant_storage.hpp"
#include "file_access/file_access_status.hpp"
#include "file_access/file_policy_lock.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/policy_path.hpp"
#include "utils/time.hpp"

namespace morvane::file_access {

std::expected<FileAccessGrantRecord, std::string> upsert_file_access_grant(const FileAccessContext& context,
                                                                           std::string_view path,
                                                                           std::string_view kind, FileAccessTier tier,
                                                                           bool recursive) {
  // Taken before the path is looked at and held until return. Locals are destroyed in reverse
  // order, so the pins go before the lock is released.
  auto guard = file_policy_write_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (kind != "file" && kind != "folder") return std::unexpected(std::string(kAccessKindInvalid));
  auto resolved = kind == "file" ? resolve_existing_file(path) : resolve_existing_folder(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Held while the grant is stored, so what is stored is what was checked.
  auto pins = pin_existing_path({PinRequest{*resolved, FileAccessTier::Read}});
  if (!pins) return std::unexpected(std::move(pins.error()));
  std::error_code ec;
  // Canonicalised only once the path is pinned. The comparison key and the display path both come
  // from this one result, so they describe the same place.
  const std::filesystem::path canonical = std::filesystem::canonical(*resolved, ec);
  if (ec) return std::unexpected(ec.message());
  // Read once, so the stored row and the returned record carry the same time.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));

  FileAccessGrantWrite write{
      .path_key = path_compare_key(canonical),
      .display_path = strip_verbatim_prefix(canonical),
      .kind = std::string(kind),
      .tier = tier,
      .timestamp = *now,
      .recursive = recursive,
  };
  // Passed as a copy, because the record below still needs the key, display path and kind.
  auto id = store_file_access_grant(context.db, write);
  if (!id) return std::unexpected(std::move(id.error()));
  return FileAccessGrantRecord{
      .id = std::move(*id),
      .path = write.path_key,
      .display_path = write.display_path,
      .kind = write.kind,
      .recursive = kind == "folder" && recursive,
      .built_in = false,
      .tier = tier,
      .owner = "user",
      .enterprise_id = std::nullopt,
      .managed_resource_id = std::nullopt,
      .migrated_legacy = false,
      .availability = "available",
      .effective_tier = std::nullopt,
      .created_at = *now,
      .updated_at = *now,
  };
}

}  // namespace morvane::file_access

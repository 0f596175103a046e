/*
 * Installs a process from the JSON snapshot carried in its manifest item, without a download. The
 * snapshot is parsed, checked against its published checksum if there is one, mapped for this
 * installation with the help of the database, and serialized into the managed row. Failures come
 * back as error texts.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise/artifact_download.hpp"
#include "enterprise/artifact_installers.hpp"
#include "enterprise/detail/artifact_installs.hpp"
#include "enterprise/managed_rows.hpp"
#include "enterprise/process_install_mapping.hpp"
#include "enterprise/publish_checksum.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/sha256.hpp"

namespace morvane::enterprise::detail {

Installed install_process(const EnterpriseService& service, const PlannedArtifact& entry) {
  InstalledArtifact out{.item = entry.item};
  auto& item = out.item;
  if (!item.snapshot_json) return std::unexpected(fmt::format(fmt::runtime(kProcessNoSnapshot), item.name));
  auto snapshot = json::parse_json_text(item.snapshot_json->text);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (item.snapshot_sha256) {
    // This has to run before the mapping, which takes the snapshot by move. An item without
    // snapshot_sha256 skips the comparison.
    auto computed = verify_process_snapshot_checksum(*snapshot, item.snapshot_checksum_algorithm);
    if (!computed) return std::unexpected(std::move(computed.error()));
    if (!digest_matches(*item.snapshot_sha256, *computed, false))
      return std::unexpected(fmt::format(fmt::runtime(kProcessChecksumMismatch), item.name));
  }
  auto mapped = map_process_for_install(service.db, std::move(*snapshot));
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  std::string text;
  try {
    // dump throws when a string holds invalid UTF-8, and the catch turns that into an ordinary
    // error result.
    text = mapped->dump();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // The hash covers the mapped text, not the published snapshot, so it can differ from
  // snapshot_sha256. It must be taken before text is moved into the row below.
  item.installed_content_sha256 = sha256_hex(text);
  auto published = is_process_publisher(service.db, *entry.local_id, item.id);
  if (!published) return std::unexpected(std::move(published.error()));
  out.managed = ManagedProcess{.local_id = *entry.local_id,
                               .artifact_id = item.id,
                               .name = item.name,
                               .description = item.description,
                               .revision = item.revision,
                               .process_version = item.process_version,
                               .published_at = item.published_at,
                               .snapshot_json = std::move(text),
                               .published = *published};
  return out;
}

}  // namespace morvane::enterprise::detail

/*
 * Decides whether a manifest may follow those an enterprise has already accepted, going by version
 * numbers embedded in manifest ids. The validator loads the ids of accepted generations, parses a
 * version out of each, and refuses a step back or a second id for the same version. Both queries
 * run inside the transaction the caller passes in.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "enterprise/generation_store.hpp"

namespace morvane::enterprise {

// Takes the text between the first "-m" and the next dash, so "acme-m12-9f" gives 12. One leading
// plus is dropped. A missing closing dash, a non-digit or a number too large for 64 bits gives
// nullopt.
std::optional<std::uint64_t> manifest_key_version(std::string_view manifest_id) {
  const auto marker = manifest_id.find("-m");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = manifest_id.substr(marker + 2);
  const auto end = rest.find('-');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::string_view digits = rest.substr(0, end);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t version = 0;
  const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (error != std::errc() || last != digits.data() + digits.size()) return std::nullopt;
  return version;
}

std::expected<void, std::string> validate_manifest_version(db::Transaction& tx, const std::string& enterprise_id,
                                                           std::uint64_t manifest_version,
                                                           const std::string& manifest_key) {
  auto accepted = tx.query_rows(
      "SELECT manifest_id FROM enterprise_sync_generations WHERE enterprise_id=?1 AND status IN "
      "('current','retiring','retired')",
      [](const db::Statement& row) { return db::text_column(row, 0); }, enterprise_id);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // The pointers refer to strings inside accepted, which must stay unchanged while they are in
  // use. Ids without a readable version are skipped and block nothing.
  std::vector<std::pair<std::uint64_t, const std::string*>> versions;
  std::uint64_t highest = 0;
  for (const std::string& id : *accepted) {
    if (auto version = manifest_key_version(id)) {
      versions.emplace_back(*version, &id);
      highest = std::max(highest, *version);
    }
  }
  if (versions.empty()) return {};
  if (manifest_version < highest) {
    return std::unexpected(fmt::format(fmt::runtime(kManifestRollbackBlocked), manifest_version, highest));
  }
  // manifest_version is at least highest here, so only ids at the highest version can match. With
  // versions 3 and 5 accepted, 4 was refused above, 5 passes only under its own id, and 6 passes.
  for (const auto& [version, id] : versions) {
    if (version == manifest_version && *id != manifest_key) {
      return std::unexpected(fmt::format(fmt::runtime(kManifestVersionReused), manifest_version));
    }
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_current_manifest(db::Transaction& tx,
                                                                             const std::string& enterprise_id) {
  return tx.query_optional(
      "SELECT manifest_id FROM enterprise_sync_generations WHERE enterprise_id=?1 AND status='current'",
      [](const db::Statement& row) { return db::text_column(row, 0); }, enterprise_id);
}

}  // namespace morvane::enterprise

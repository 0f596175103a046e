#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "settings/detail/settings_payload.hpp"
#include "settings/settings_section.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::settings {

inline constexpr const char* kOpSettingsLoad = "settings.load";
inline constexpr const char* kOpSettingsSectionSave = "settings.section.save";
inline constexpr const char* kOpSettingsOrphanedSecrets = "settings.orphaned_secrets";
inline constexpr const char* kSettingsCorrelationId = "settings";
inline constexpr const char* kRevisionConflictClass = "revision.conflict";
inline constexpr const char* kRevisionConflict = "{}|Settings section '{}' revision conflict: expected {}, actual {}.";
inline constexpr const char* kModelEndpointIdPrefix = "model-endpoint";
inline constexpr const char* kFileGrantIdPrefix = "file-grant";
inline constexpr const char* kEndpointSecretOwnerType = "model_endpoint";
// Two grants of one save under one id: the second would overwrite the first.
inline constexpr const char* kGrantIdDuplicated = "File access grant id '{}' is duplicated in the save payload";

std::string revision_conflict_text(SettingsSection section, std::uint64_t expected, std::uint64_t actual);

// The closure of "settings.load": nothing while the row "app" is missing.
std::expected<std::optional<SettingsSnapshot>, std::string> read_settings_snapshot(db::Transaction& tx);

// Moves the section from `expected` to the next revision, or fails with the
// revision conflict text.
std::expected<std::uint64_t, std::string> bump_section_revision(db::Transaction& tx, SettingsSection section,
                                                                std::uint64_t expected, const std::string& time);

// The closure of "settings.section.save" (without the lock).
std::expected<SettingsSectionSaveResult, std::string> write_settings_section(db::Transaction& tx,
                                                                             SettingsSection section,
                                                                             std::uint64_t expected,
                                                                             const SettingsPayload& payload);

// Stores one section under the file policy write lock, with the revision check.
std::expected<SettingsSectionSaveResult, std::string> save_settings_section(const db::DbHandle& db,
                                                                            SettingsSection section,
                                                                            std::uint64_t expected,
                                                                            SettingsPayload payload);

// Owner ids of endpoint secrets whose endpoint is no longer stored.
std::expected<std::vector<std::string>, std::string> list_orphaned_endpoint_secret_owners(db::Transaction& tx);

}  // namespace morvane::settings

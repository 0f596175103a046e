#pragma once

// The connection row "active" of `enterprise_connections`: its save at
// connect, its load as the connection status, the access token's expiry and
// the sync status. Each is one storage transaction with correlation id "active".

#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "enterprise/connection_records.hpp"

namespace morvane::enterprise {

struct BackendEnterpriseConnectResponse;

// The row while its status is "active"; nothing otherwise.
std::expected<std::optional<EnterpriseConnectionStatus>, std::string> load_connection_row(const db::DbHandle& db);
// Inserts the row, or updates it keeping its first connected_at and last_sync_at.
std::expected<void, std::string> save_connection_row(const db::DbHandle& db,
                                                     const BackendEnterpriseConnectResponse& answer,
                                                     const std::string& now);
// The stored expiry, whatever the row's status.
std::expected<std::optional<std::string>, std::string> load_token_expiry(const db::DbHandle& db);
std::expected<void, std::string> update_token_expiry(const db::DbHandle& db, const std::string& expires_at,
                                                     const std::string& now);
// last_sync_at moves only with exactly "synced".
std::expected<void, std::string> update_sync_status_row(const db::DbHandle& db, const std::string& sync_status,
                                                        const std::optional<std::string>& last_error,
                                                        const std::string& now);

}  // namespace morvane::enterprise

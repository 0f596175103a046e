/*
 * Keeps the user-facing errors, log lines and storage keys of the enterprise code in one place.
 * Texts with "{}" are format strings whose arguments are filled by position, so changing the order
 * of the placeholders means changing the callers too.
 */
#pragma once

// The texts of the enterprise connection, quoted by the tests.

namespace morvane::enterprise {

inline constexpr const char* kCouldNotReach = "Could not reach Morvane enterprise service: {}";
inline constexpr const char* kCouldNotRead = "Could not read enterprise service response: {}";
inline constexpr const char* kCouldNotParse = "Could not parse enterprise service response: {}";
// The two placeholders touch, and the suffix below starts with its own space, so it can follow
// directly or be left empty.
inline constexpr const char* kServiceReturned = "Morvane enterprise service returned {}{}";
inline constexpr const char* kRequestIdSuffix = " (request id: {})";

inline constexpr const char* kNoAccountEmail = "Desktop account e-mail is not available.";
inline constexpr const char* kNoIdentityToken = "Desktop identity token is not available.";
inline constexpr const char* kNoArtifactToken = "Enterprise artifact token is not available.";
inline constexpr const char* kRefreshStoredNothing = "Enterprise artifact token refresh did not store a token.";
inline constexpr const char* kInvalidTokenExpiry = "Stored enterprise token expiry is invalid: {}";
inline constexpr const char* kNoEnterpriseConnected = "No enterprise is connected.";
// Returned both when there is no connection row and when its status is not "active".
inline constexpr const char* kNoActiveConnection = "No active enterprise connection is available.";
inline constexpr const char* kMissingEnterpriseId = "Connected enterprise record is missing enterprise id.";
inline constexpr const char* kPublisherRoleRequired =
    "Only organization owners and admins can publish processes to enterprise";
// Stored as the error of generations that a disconnect cuts short, so it also ends up in the
// database.
inline constexpr const char* kDisconnectedDuringSync = "Enterprise disconnected during synchronization.";

// The disconnect passes these through fmt::runtime, so placeholders are not checked at compile
// time; one without an argument throws when the line is logged. Stopping server "s1"
// unsuccessfully gives "enterprise disconnect stop debt for mcp_server/s1: " and the error.
inline constexpr const char* kSecretCleanupDebt = "enterprise disconnect secret cleanup debt for {}/{}: {}";
inline constexpr const char* kTokenCleanupDebt = "enterprise disconnect token cleanup debt: {}";
inline constexpr const char* kStopDebt = "enterprise disconnect stop debt for {}/{}: {}";

inline constexpr const char* kCreateDataFolderFailed = "Failed to create application data directory '{}': {}";
inline constexpr const char* kReadIdentityFailed = "Failed to read installation identity '{}': {}";
inline constexpr const char* kIdentityInvalid = "Installation identity '{}' is invalid: {}";
inline constexpr const char* kIdentityUnsupported = "Installation identity '{}' has an unsupported format";
inline constexpr const char* kWriteIdentityFailed = "Failed to write installation identity '{}': {}";
inline constexpr const char* kCommitIdentityFailed = "Failed to commit installation identity '{}': {}";

// Storage op keys of the connection row and the disconnect.
inline constexpr const char* kOpConnectionLoad = "enterprise.connection.load";
inline constexpr const char* kOpConnectionSave = "enterprise.connection.save";
inline constexpr const char* kOpLoadTokenExpiry = "enterprise.connection.load_token_expiry";
inline constexpr const char* kOpUpdateTokenExpiry = "enterprise.connection.update_token_expiry";
inline constexpr const char* kOpUpdateSyncStatus = "enterprise.connection.update_sync_status";
inline constexpr const char* kOpDisconnectLocalState = "enterprise.disconnect_local_state";
inline constexpr const char* kOpRuntimeArtifacts = "enterprise.disconnect.runtime_artifacts";
// The id of the connection row, not its status: after a disconnect the row with id "active" has
// the status "disconnected". The disconnect operations also pass it to db_write and db_read beside
// the op key.
inline constexpr const char* kActiveRow = "active";

}  // namespace morvane::enterprise

#pragma once

// Fresh access tokens for the Google tools, and the removal of a stored
// connection with its secrets. Both block: run them on a thread that may.

#include <expected>
#include <string>
#include <string_view>

#include "connections/internal_tool_service.hpp"

namespace morvane::connections {

inline constexpr std::string_view kGoogleNotConnected = "{} is not connected.";
inline constexpr std::string_view kGoogleCredentialsMissing = "{} credentials are missing.";
inline constexpr std::string_view kGoogleRequiresReconnect = "{} requires reconnect.";
inline constexpr std::string_view kConnectionNotFound = "Internal tool connection '{}' was not found";

// The service's access token ("gmail" or "google_drive"), refreshed first
// when it expires within 30 seconds.
std::expected<std::string, std::string> google_access_token(const InternalToolService& service,
                                                            std::string_view google_service);

// Revokes a Google connection's token at Google (its outcome ignored), then
// removes every secret of the connection and its row.
std::expected<void, std::string> disconnect_internal_tool_connection_service(const InternalToolService& service,
                                                                             const std::string& id);

}  // namespace morvane::connections

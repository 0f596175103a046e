#pragma once

// The one check of an agent configuration before it is stored, and the URL
// rule every request to an agent follows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a_records.hpp"

namespace morvane::a2a {

inline constexpr const char* kNameRequired = "A2A agent name is required";
inline constexpr const char* kNameTooLong = "A2A agent name cannot exceed 256 bytes";
inline constexpr const char* kCardUrlTooLong = "A2A Agent Card URL cannot exceed 8192 bytes";
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxCardUrlBytes = 8192;
inline constexpr const char* kCardUrlInvalid = "Invalid A2A Agent Card URL: {}";
inline constexpr const char* kNeedsHttps = "A2A requires HTTPS except for loopback development endpoints";
inline constexpr const char* kCardUrlScheme = "A2A Agent Card URL must use HTTP or HTTPS";
inline constexpr const char* kTimeoutRange = "A2A timeoutSeconds must be between 5 and 86400";
inline constexpr const char* kPollingRange = "A2A pollingIntervalSeconds must be between 1 and 300";
inline constexpr const char* kHeaderNameEmpty = "A2A header names cannot be empty";
inline constexpr const char* kHeaderNameInvalid = "A2A header name '{}' is invalid";
inline constexpr const char* kHeaderManaged = "A2A header '{}' is managed by Morvane";
inline constexpr const char* kHeaderDuplicated = "A2A header '{}' is duplicated";
inline constexpr const char* kUrlInvalid = "Invalid A2A URL: {}";

struct ValidatedA2aAgent {
  std::string name;
  std::string card_url;
  std::string headers_json;
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::uint64_t timeout_seconds = 300;
  std::uint64_t polling_interval_seconds = 1;
  bool enabled = true;
  // Still holding the secret values that the save hands to the keyring.
  std::vector<A2aHeaderRecord> headers;
};

std::expected<ValidatedA2aAgent, std::string> validate_a2a_agent_upsert(A2aAgentUpsert input);

// HTTPS anywhere; plain HTTP only to localhost, 127.0.0.1 or [::1].
std::expected<void, std::string> check_a2a_url(std::string_view url);

}  // namespace morvane::a2a

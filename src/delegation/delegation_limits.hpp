#pragma once

// The size and shape rules every delegation change is checked by before it
// reaches storage, the argument reader of the delegation tools and the
// JSON forms of the records they answer with.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "delegation/delegation_records.hpp"

namespace morvane::delegation {

inline constexpr std::size_t kIdentifierBytes = 512;
inline constexpr std::size_t kLongTextBytes = 65536;
inline constexpr std::size_t kResourceKeyBytes = 4096;
inline constexpr std::size_t kListItems = 256;
inline constexpr std::size_t kTasksPerDispatch = 3;
inline constexpr std::size_t kMessageContentBytes = 1048576;
inline constexpr std::size_t kArtifactContentBytes = 4194304;
inline constexpr std::size_t kStructuredValueBytes = 524288;

// Blank after trimming Unicode white space: "{name} must not be empty.";
// longer than `limit` bytes untrimmed: "{name} exceeds the {limit}-byte limit.".
std::expected<void, std::string> ensure_text_within_limit(std::string_view name, std::string_view value,
                                                          std::size_t limit);
// The length alone, for texts that may be blank.
std::expected<void, std::string> ensure_length_within_limit(std::string_view name, std::string_view value,
                                                            std::size_t limit);
// Measured as compact JSON text.
std::expected<void, std::string> ensure_json_within_limit(const nlohmann::json& value, std::size_t limit,
                                                          std::string_view name);
// The list as one JSON array, against 524,288 bytes.
std::expected<void, std::string> ensure_json_list_within_limit(const std::vector<nlohmann::json>& values,
                                                               std::string_view name);
// At most 256 items, each a non-blank identifier; errors name the list.
std::expected<void, std::string> ensure_id_list_within_limit(const std::vector<std::string>& values,
                                                             std::string_view name);

// The trimmed text under `key`: "Argument '{key}' is required." when it is
// missing, not a string or blank.
std::expected<std::string, std::string> required_string_argument(const nlohmann::json& arguments,
                                                                 std::string_view key);

nlohmann::json plan_to_json(const DelegationPlan& plan);
nlohmann::json task_to_json(const DelegationTask& task);
nlohmann::json task_list_to_json(const std::vector<DelegationTask>& tasks);
nlohmann::json message_to_json(const DelegationMessage& message);
nlohmann::json artifact_to_json(const DelegationArtifact& artifact);
nlohmann::json reservation_to_json(const ResourceReservation& reservation);

}  // namespace morvane::delegation

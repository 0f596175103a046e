#pragma once

// The Office mutation tools change a document in place only while its bytes
// still have the digest the model last read.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::orchestrator {

inline constexpr std::string_view office_path_required_text = "Office source path is required.";
inline constexpr std::string_view office_sha_required_text = "expectedSha256 is required for Office mutations.";
inline constexpr std::string_view checksum_mismatch_text = "checksum_mismatch: expected {}, found {}";

std::expected<void, std::string> verify_office_source_checksum(const nlohmann::json& arguments);

}  // namespace morvane::orchestrator

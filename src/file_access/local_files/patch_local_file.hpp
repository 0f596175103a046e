#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "utils/json/record.hpp"

namespace morvane::file_access {

inline constexpr const char* kPatchNeedsReplacement = "Patch requires at least one replacement.";
inline constexpr const char* kPatchOldTextEmpty = "Patch oldText cannot be empty.";
inline constexpr const char* kPatchOldTextMissing = "Patch oldText was not found.";
inline constexpr const char* kPatchNotExactlyOnce =
    "Patch oldText must match exactly once when replaceAll=false; found {}.";
inline constexpr const char* kCouldNotReadFile = "Could not read file: {}";
inline constexpr const char* kFileTooLarge = "file is larger than 64 MB.";
inline constexpr const char* kCouldNotWritePatched = "Could not write patched file: {}";
// A patch holds the whole text (and its result) in memory.
inline constexpr std::uint64_t kPatchMaxBytes = 64ull << 20;

struct CodeReplacement {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};

inline auto json_record(json::Of<CodeReplacement>) {
  using R = CodeReplacement;
  return json::record<R>("CodeReplacement", json::field(&R::old_text, "oldText"), json::field(&R::new_text, "newText"),
                         json::field(&R::replace_all, "replaceAll").or_default());
}

// Applies the replacements in order to the text (each sees the ones
// before); returns the number of occurrences replaced.
std::expected<std::size_t, std::string> apply_code_replacements(std::string& text,
                                                                const std::vector<CodeReplacement>& replacements);

// "internal.workspace.patch_file": replacements applied in memory, written
// only when all of them apply and the file is still the one the caller read.
std::expected<nlohmann::json, std::string> patch_local_file(
    const FileAccessContext& context, std::string_view path, const std::optional<std::string>& expected_sha256,
    const std::vector<CodeReplacement>& replacements, const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access

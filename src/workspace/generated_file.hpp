#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "workspace/workspace_file_content.hpp"

namespace morvane::workspace {

inline constexpr std::uint64_t kGeneratedFileMaxBytes = 100ull * 1024 * 1024;
inline constexpr const char* kGeneratedFileTooLarge = "Generated file exceeds the {} MB managed-file limit.";
inline constexpr const char* kGeneratedFileNoParent = "Generated file has no parent folder.";

// The MIME type of a document tool's output by its extension.
std::string generated_file_mime(std::string_view file_name);

// Stores a document tool's output at a logical path; never replaces a file.
std::expected<WorkspaceWriteResult, std::string> store_generated_file(const MessageAttachmentService& service,
                                                                      const WorkspaceRunIds& run,
                                                                      std::string_view path, std::string_view bytes);

}  // namespace morvane::workspace

#pragma once

// "internal.images.read": up to five approved local images handed to the
// model as image content, recognised by their leading bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr std::size_t kMaxImages = 5;
inline constexpr std::uint64_t kMaxImageBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxTotalImageBytes = 50ull * 1024 * 1024;

inline constexpr const char* kImagesRequirePaths = "internal.images.read requires paths.";
inline constexpr const char* kImagesRequireOnePath = "internal.images.read requires at least one path.";
inline constexpr const char* kImagesTooMany = "internal.images.read accepts at most {} paths.";
inline constexpr const char* kImagePathNotText = "Each image path must be a non-empty string.";
inline constexpr const char* kImageUnreadable = "Could not read image '{}': {}";
inline constexpr const char* kImageEmpty = "Image '{}' is empty.";
inline constexpr const char* kImageTooLarge = "Image '{}' is larger than the {} MB limit.";
inline constexpr const char* kImagesTooLarge = "Images exceed the {} MB total payload limit.";
inline constexpr const char* kImageUnsupported =
    "Path '{}' is not a supported image file. Supported formats are PNG, JPEG, WebP, and GIF.";
inline constexpr const char* kImagesSummary = "Read {} image(s).";

// The MIME type by the file's leading bytes (PNG, JPEG, GIF, WebP), or none.
std::optional<std::string_view> detect_image_mime(std::string_view bytes);

std::expected<nlohmann::json, std::string> read_images(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments);

}  // namespace morvane::documents

#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::shell {

inline constexpr std::string_view kVarrelImagesOnly = "Varrel uploads currently support images only.";
inline constexpr std::string_view kVarrelTooLarge = "Varrel image is larger than the 8 MB upload limit.";
inline constexpr std::string_view kVarrelEmpty = "Varrel image upload is empty.";
inline constexpr std::string_view kVarrelMismatch = "Varrel image payload does not match its MIME type.";
// "Could not decode Varrel image: {}"
inline constexpr std::string_view kVarrelDecodeFailed = "Could not decode Varrel image: {}";

inline constexpr std::size_t kVarrelMaxBytes = 8388608;
inline constexpr std::size_t kVarrelMaxBase64Chars = 11184818;
inline constexpr std::string_view kVarrelUploadFolder = "morvane-varrel-uploads";

// Checks an image handed over by the page (optionally as a data URL) and
// writes it to a new private file in "<temp>/morvane-varrel-uploads";
// answers the file's full path. Nothing is written when a check fails.
std::expected<std::string, std::string> write_varrel_upload_temp(std::string_view file_name, std::string_view mime_type,
                                                                 std::string_view data_base64,
                                                                 const std::filesystem::path& temp_folder);

// The same in the system's temporary folder.
std::expected<std::string, std::string> write_varrel_upload_temp(std::string_view file_name, std::string_view mime_type,
                                                                 std::string_view data_base64);

// The name an upload is stored under after its id: the last component of
// `file_name` read as a Windows path (a drive or share prefix is none), each
// character other than [A-Za-z0-9._-] replaced by "_", then leading and
// trailing dots removed. No component (or no valid UTF-8) gives
// "varrel-image"; nothing left after the dots gives "varrel-image.{extension}".
// At most the last 120 bytes are kept, so that the whole name stays within
// the file system's limit.
std::string safe_upload_name(std::string_view file_name, std::string_view extension);

}  // namespace morvane::shell

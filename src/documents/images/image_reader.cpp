/*
 * Turns a list of local paths into one JSON answer that carries the images as base64 beside a
 * structured record of sizes and hashes. The whole argument list is checked before any path is
 * authorized. Then each path in turn is authorized, read through the pins that came with the
 * authorization, measured and recognised by its leading bytes. The first failure ends the call
 * with its text, so a partial set is never returned.
 */
#include "documents/images/image_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "file_access/policy_path.hpp"
#include "utils/base64.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/sha256.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;

// Reads at most one byte past the per-image limit, so a huge file costs no
// more than the refusal.
std::expected<std::string, std::string> read_image(const file_access::PinnedPaths& pins, const std::string& path) {
  auto opened = file_access::open_pinned_file_read(pins, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ScopedFd in(*opened);
  return file_access::read_descriptor_prefix(in.get(), kMaxImageBytes + 1);
}

}  // namespace

std::optional<std::string_view> detect_image_mime(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) return "image/gif";
  // RIFF is a container other formats such as WAV also use, so bytes 8 to 11 must name WEBP as
  // well. The length test comes first because substr(8, 4) throws on input shorter than 8 bytes.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> read_images(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    const nlohmann::json& arguments) {
  // Arguments that are no object end up at end() like a missing key, so one test covers both
  // before the iterator is read.
  const auto found = arguments.is_object() ? arguments.find("paths") : arguments.end();
  if (found == arguments.end() || !found->is_array()) return std::unexpected(std::string(kImagesRequirePaths));
  if (found->empty()) return std::unexpected(std::string(kImagesRequireOnePath));
  if (found->size() > kMaxImages) return std::unexpected(fmt::format(fmt::runtime(kImagesTooMany), kMaxImages));
  std::vector<std::string> paths;
  for (const auto& element : *found) {
    // get_ref throws on a value that is not a string, so such an element becomes an empty view and
    // shares the refusal of a blank path.
    const std::string_view trimmed =
        element.is_string() ? trim_unicode_whitespace(element.get_ref<const std::string&>()) : std::string_view();
    if (trimmed.empty()) return std::unexpected(std::string(kImagePathNotText));
    paths.emplace_back(trimmed);
  }

  const std::string summary = fmt::format(fmt::runtime(kImagesSummary), paths.size());
  nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", summary}}});
  nlohmann::json images = nlohmann::json::array();
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    auto authorized = file_access::authorize_local_file_read(context, paths[index], grants);
    if (!authorized) return std::unexpected(std::move(authorized.error()));
    const std::string& path = authorized->first;
    auto bytes = read_image(authorized->second.pins, path);
    if (!bytes) return std::unexpected(fmt::format(fmt::runtime(kImageUnreadable), path, bytes.error()));
    if (bytes->empty()) return std::unexpected(fmt::format(fmt::runtime(kImageEmpty), path));
    // An image of exactly 20 MB passes; the extra byte read_image asks for is what makes a longer
    // one show up here.
    if (bytes->size() > kMaxImageBytes) {
      return std::unexpected(fmt::format(fmt::runtime(kImageTooLarge), path, kMaxImageBytes / kMegabyte));
    }
    // Counts file bytes, not the base64 text, which is about a third longer. Three images of 20 MB
    // each pass the limit above, but the third brings the total to 60 MB and is refused.
    total += bytes->size();
    if (total > kMaxTotalImageBytes) {
      return std::unexpected(fmt::format(fmt::runtime(kImagesTooLarge), kMaxTotalImageBytes / kMegabyte));
    }
    const auto mime = detect_image_mime(*bytes);
    if (!mime) return std::unexpected(fmt::format(fmt::runtime(kImageUnsupported), path));
    // File names on Linux can hold any bytes, while dumping JSON throws by default on invalid
    // UTF-8; a name that fails the check is therefore reported as empty.
    const std::string name = std::filesystem::path(path).filename().string();
    content.push_back({{"type", "image"}, {"data", base64_encode(*bytes)}, {"mimeType", *mime}});
    images.push_back({{"index", index},
                      {"path", file_access::strip_verbatim_prefix(std::filesystem::path(path))},
                      {"fileName", check_utf8(name) ? name : std::string()},
                      {"mimeType", *mime},
                      {"sizeBytes", bytes->size()},
                      {"sha256", sha256_hex(*bytes)}});
  }
  // Braced lists are evaluated left to right, so imageCount reads the array's size before the
  // later entry moves the array away. Keep that order.
  return nlohmann::json{
      {"content", std::move(content)},
      {"structuredContent",
       {{"ok", true},
        {"operation", "read_images"},
        {"summary", summary},
        {"imageCount", images.size()},
        {"totalSizeBytes", total},
        {"limits",
         {{"maxImages", kMaxImages}, {"maxImageBytes", kMaxImageBytes}, {"maxTotalImageBytes", kMaxTotalImageBytes}}},
        {"images", std::move(images)}}},
      {"summary", summary},
  };
}

}  // namespace morvane::documents

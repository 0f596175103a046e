/*
 * Takes a PDF operation from its raw path argument to the file's bytes. authorize_pdf_path sorts
 * the outcome into an authorized file, an empty value for a file not yet approved, or an error;
 * pdf_access_denied_result words the answer for the empty case. read_pdf_file then loads the file,
 * through the pins that came with the authorization when the caller passes them.
 */
#include "documents/pdf/pdf_path_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/pinned_open.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"
#include "utils/text.hpp"

namespace morvane::documents {

namespace {

bool has_pdf_extension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file and not an extension, so ".pdf" is refused while
  // "report.PDF" passes.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_lower(std::string_view(name).substr(dot + 1)) == "pdf";
}

}  // namespace

std::optional<std::string> trimmed_text_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // Copied because trimmed is a view into the JSON value.
  return std::string(trimmed);
}

std::expected<PdfPathAccess, std::string> authorize_pdf_path(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    std::string_view path) {
  auto read = file_access::authorize_local_file_read(context, path, grants);
  if (!read) {
    // The refusal is recognized by its wording: an error containing "not approved" becomes an
    // empty value, so a change to that text changes the outcome here. Other errors are passed on.
    if (read.error().find("not approved") != std::string::npos) return PdfPathAccess{};
    return std::unexpected(std::move(read.error()));
  }
  // Tests the path that the authorization returned, not the argument. Coming second, it leaves an
  // unapproved file of another type reported as unapproved.
  if (!has_pdf_extension(read->first)) return std::unexpected(fmt::format(fmt::runtime(kNotAPdfFile), read->first));
  return PdfPathAccess{AuthorizedPdf{std::move(read->first), std::move(read->second)}};
}

nlohmann::json pdf_access_denied_result(std::string_view path) {
  return {{"ok", false},
          {"errorCode", "file_access_denied"},
          {"summary", kPdfAccessDeniedSummary},
          {"path", path},
          {"suggestedAction", kPdfAccessSuggestedAction},
          {"suggestedArguments", {{"path", path}, {"reason", kPdfAccessReason}}},
          {"accessOptions", {"temporary", "permanent"}}};
}

std::expected<std::string, std::string> read_pdf_file(const std::string& path, const file_access::PinnedPaths* pins) {
  int fd = -1;
  if (pins != nullptr) {
    auto opened = file_access::open_pinned_file_read(*pins, path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    fd = *opened;
  } else {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text(errno));
  }
  ScopedFd in(fd);
  struct stat info {};
  // Asks the open descriptor and not the path, so the size belongs to the very file being read.
  if (::fstat(in.get(), &info) != 0) return std::unexpected(system_error_text(errno));
  const auto size = static_cast<std::size_t>(info.st_size);
  return file_access::read_descriptor_prefix(in.get(), size, size);
}

}  // namespace morvane::documents

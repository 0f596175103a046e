/*
 * Splits attachment references into their two ids and turns stored relative paths into paths below
 * the files root. Both work on text alone and report a refusal as a message in the error value.
 */
#include "workspace/attachment_reference.hpp"

#include <string>

#include "utils/text.hpp"
#include "workspace/workspace_relative_path.hpp"

namespace morvane::workspace {

using Error = std::unexpected<std::string>;

std::expected<AttachmentReference, std::string> parse_attachment_reference(std::string_view reference) {
  const std::string_view text = trim_unicode_whitespace(reference);
  const std::string_view scheme(kReferenceScheme);
  if (!text.starts_with(scheme)) return Error(kReferenceNeedsScheme);
  const std::string_view rest = text.substr(scheme.size());
  // Must come before the shape test, since "threads/x" has the shape of a conversation and an
  // attachment and would pass it.
  if (rest.starts_with("threads/") || rest.starts_with("processes/") || rest.starts_with("skills/")) {
    return Error(kReferenceIsWorkspacePath);
  }
  // Exactly one slash with text on both sides: "c1/a2" passes, while "c1/", "/a2" and "c1/a2/b" do
  // not.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return Error(kReferenceShape);
  }
  AttachmentReference out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (auto ok = validate_path_segment(out.conversation_id); !ok) return Error(ok.error());
  if (auto ok = validate_path_segment(out.attachment_id); !ok) return Error(ok.error());
  return out;
}

std::expected<std::filesystem::path, std::string> resolve_attachment_storage_path(
    const std::filesystem::path& files_root, std::string_view relative_path) {
  // An absolute right-hand side would replace files_root in the join below. The ".." test also
  // hits names such as "a..b", which is why sanitize_file_name folds such runs beforehand.
  if (relative_path.empty() || relative_path.front() == '/' || relative_path.find("..") != std::string_view::npos ||
      relative_path.find('\\') != std::string_view::npos || relative_path.find(':') != std::string_view::npos ||
      contains_control_character(relative_path)) {
    return Error(kInvalidAttachmentRelativePath);
  }
  return files_root / std::string(relative_path);
}

}  // namespace morvane::workspace

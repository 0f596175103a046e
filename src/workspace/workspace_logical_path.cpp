/*
 * Turns a logical path such as "/threads/current/a.md" into an owner, a storage path and an
 * absolute path below the files root, by string work alone. resolve_workspace_logical_path cleans
 * and splits the text, picks the root from the first piece and the owner from the second piece or
 * the run's ids, then rebuilds the paths from the checked pieces. The two predicates judge the
 * spelling without resolving it, so a true answer does not mean that the path resolves.
 */
#include "workspace/workspace_logical_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "workspace/workspace_relative_path.hpp"

namespace morvane::workspace {
namespace {

using Error = std::unexpected<std::string>;

// The trimmed path with backslashes as "/"; empty for text that is not UTF-8.
std::string slashed(std::string_view path) {
  if (!check_utf8(path)) return {};
  std::string out(trim_unicode_whitespace(path));
  std::ranges::replace(out, '\\', '/');
  return out;
}

bool has_root_prefix(std::string_view path) {
  return path.starts_with("/threads/") || path.starts_with("/processes/") || path.starts_with("/skills/");
}

// Empty pieces are dropped and the others trimmed, so "a// b /" gives "a" and "b".
std::vector<std::string> pieces_of(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// The folder on disk can differ from the one in the logical path: threads are stored below
// "workspace".
struct RootTemplate {
  const char* kind;
  const char* storage_folder;
  const char* logical_folder;
};

}  // namespace

std::expected<ResolvedWorkspacePath, std::string> resolve_workspace_logical_path(
    const std::filesystem::path& files_root, const WorkspaceRunIds& run, std::string_view path) {
  // Checked on the raw text, before slashed trims it, so control characters at either end count
  // too.
  if (!check_utf8(path) || contains_control_character(path)) return Error(kInvalidWorkspacePath);
  std::string text = slashed(path);
  // '~' is refused at the start, '$' and ':' anywhere: "~/a", "$HOME/a" and "C:/a" all end here.
  if (text.empty() || text.starts_with('~') || text.find_first_of("$:") != std::string::npos) {
    return Error(kInvalidWorkspacePath);
  }
  std::string_view rest = text;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::vector<std::string> pieces = pieces_of(rest);
  if (pieces.empty()) return Error(kInvalidWorkspacePath);
  for (const std::string& piece : pieces) {
    // Any piece that contains ".." is refused, so a name like "a..b" fails as well.
    if (piece == "." || piece.find("..") != std::string::npos) return Error(kInvalidWorkspacePath);
  }

  RootTemplate root{kRootThread, "workspace", "threads"};
  std::string owner;
  std::size_t rest_from = 2;
  // Reads pieces[1], so callers check the number of pieces first. An explicit id is taken even
  // when the run has no current one.
  auto alias = [&](const std::optional<std::string>& current, const char* missing) -> std::expected<void, std::string> {
    if (pieces[1] != "current") {
      owner = pieces[1];
    } else if (current) {
      owner = *current;
    } else {
      return Error(missing);
    }
    return {};
  };
  if (pieces[0] == "skills") {
    if (pieces.size() < 3) return Error(kSkillPathShape);
    // Skills have no alias: "current" would be taken as a skill id.
    root = {kRootSkills, "skills", "skills"};
    owner = pieces[1];
  } else if (pieces[0] == "threads") {
    if (pieces.size() < 3) return Error(kThreadPathShape);
    if (auto ok = alias(run.conversation_id, kNoCurrentThread); !ok) return Error(ok.error());
  } else if (pieces[0] == "processes") {
    if (pieces.size() < 3) return Error(kProcessPathShape);
    root = {kRootProcess, "processes", "processes"};
    if (auto ok = alias(run.process_id, kNoCurrentProcess); !ok) return Error(ok.error());
  } else {
    if (!run.conversation_id) return Error(kRelativeNeedsThread);
    owner = *run.conversation_id;
    // A relative path has no root or owner piece to skip, so the join starts at the first one.
    rest_from = 0;
  }
  // The owner becomes a folder name, so it is checked whether it came from the path or from the
  // run.
  if (auto segment = validate_path_segment(owner); !segment) return Error(segment.error());

  std::string joined;
  for (std::size_t i = rest_from; i < pieces.size(); ++i) {
    if (!joined.empty()) joined += '/';
    joined += pieces[i];
  }
  auto normalized = normalize_workspace_relative_path(joined);
  if (!normalized) return Error(normalized.error());

  ResolvedWorkspacePath out;
  out.root_kind = root.kind;
  out.owner_id = owner;
  out.logical_path = fmt::format("/{}/{}/{}", root.logical_folder, owner, *normalized);
  out.storage_path = fmt::format("{}/{}/{}", root.storage_folder, owner, *normalized);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  out.file_name = normalized->substr(normalized->rfind('/') + 1);
  out.absolute_path = files_root;
  for (const std::string& piece : pieces_of(out.storage_path)) out.absolute_path /= piece;
  return out;
}

bool is_workspace_logical_path(std::string_view path) {
  const std::string text = slashed(path);
  if (text.empty()) return false;
  if (has_root_prefix(text)) return true;
  // Any other absolute path is a local one; a path written with a leading
  // backslash is never taken as relative.
  return !text.starts_with('/');
}

bool path_in_current_thread_workspace(std::string_view path, const std::optional<std::string>& conversation_id) {
  if (!is_workspace_logical_path(path)) return false;
  const std::string text = slashed(path);
  if (text.starts_with("/threads/")) {
    // 9 is the length of "/threads/".
    const std::string_view rest = std::string_view(text).substr(9);
    const std::size_t slash = rest.find('/');
    // Both "/threads/c1" and "/threads/c1/" name the bare folder and give false.
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return false;
    const std::string_view owner = rest.substr(0, slash);
    return owner == "current" || (conversation_id && owner == *conversation_id);
  }
  if (!conversation_id || text.starts_with('/')) return false;
  return !(text.starts_with("threads/") || text.starts_with("processes/") || text.starts_with("skills/"));
}

}  // namespace morvane::workspace

/*
 * Sorts an absolute path by comparing text against the files root: first the root prefix, then the
 * top-level folder, then the owner segment below "workspace". Each step either settles the answer
 * or narrows the remaining path for the next one.
 */
#include "workspace/files_folder_alias.hpp"

#include <algorithm>
#include <array>

#include "file_access/policy_path.hpp"
#include "utils/text.hpp"

namespace morvane::workspace {

FilesFolderPlace files_folder_place(const std::filesystem::path& files_root, std::string_view path,
                                    const std::optional<std::string>& conversation_id) {
  // A path that is not in policy form is refused by the decision on its own.
  auto normalized = file_access::validate_policy_path(trim_unicode_whitespace(path));
  if (!normalized || files_root.empty()) return FilesFolderPlace::Outside;
  const std::string root = files_root.string();
  if (*normalized == root) return FilesFolderPlace::Managed;
  // The added slash keeps a sibling such as "/data/files2" from matching the root "/data/files".
  if (!normalized->starts_with(root + "/")) return FilesFolderPlace::Outside;
  std::string_view rest = std::string_view(*normalized).substr(root.size() + 1);
  const std::size_t slash = rest.find('/');
  const std::string_view area = rest.substr(0, slash);
  constexpr std::array<std::string_view, 3> areas{"workspace", "skills", "processes"};
  if (std::ranges::find(areas, area) == areas.end()) return FilesFolderPlace::Outside;
  // For conversation "c1", "workspace/c1/a.txt" goes on to OwnWorkspace, while "workspace/c1",
  // "workspace/c2/a.txt" and "skills/x" end as Managed.
  if (area != "workspace" || slash == std::string_view::npos || !conversation_id) return FilesFolderPlace::Managed;
  rest.remove_prefix(slash + 1);
  const std::size_t owner_end = rest.find('/');
  // The conversation's folder itself is not inside its workspace.
  if (owner_end == std::string_view::npos || rest.substr(0, owner_end) != *conversation_id)
    return FilesFolderPlace::Managed;
  return FilesFolderPlace::OwnWorkspace;
}

}  // namespace morvane::workspace

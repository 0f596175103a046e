#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::workspace {

inline constexpr const char* kSkillPathShape = "Skill workspace paths must be /skills/{skill_id}/path.";
inline constexpr const char* kThreadPathShape = "Thread workspace paths must be /threads/{id}/path.";
inline constexpr const char* kProcessPathShape = "Process workspace paths must be /processes/{id}/path.";
inline constexpr const char* kNoCurrentThread = "No current thread workspace is available.";
inline constexpr const char* kNoCurrentProcess = "No current process workspace is available.";
inline constexpr const char* kRelativeNeedsThread = "Relative workspace paths require a current thread.";

inline constexpr const char* kRootThread = "thread";
inline constexpr const char* kRootSkills = "skills";
inline constexpr const char* kRootProcess = "process";

struct ResolvedWorkspacePath {
  std::string root_kind;  // kRootThread, kRootSkills or kRootProcess
  std::string owner_id;
  std::string logical_path;
  std::string storage_path;  // below the files root, "/" separators
  std::string file_name;
  std::filesystem::path absolute_path;
};

// Where the run stands: the ids the "current" aliases and relative paths use.
struct WorkspaceRunIds {
  std::optional<std::string> conversation_id;
  std::optional<std::string> process_id;
};

// Maps a logical path onto the managed folders below the files root. Reads
// nothing from the disk.
std::expected<ResolvedWorkspacePath, std::string> resolve_workspace_logical_path(
    const std::filesystem::path& files_root, const WorkspaceRunIds& run, std::string_view path);

// Whether a path is a workspace path: one under "/threads/", "/processes/" or
// "/skills/", or a relative one. Any other absolute path is a local path.
bool is_workspace_logical_path(std::string_view path);

// Whether a logical path names something inside the current conversation's
// workspace (a bare thread folder does not count).
bool path_in_current_thread_workspace(std::string_view path, const std::optional<std::string>& conversation_id);

}  // namespace morvane::workspace

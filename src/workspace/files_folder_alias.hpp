#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::workspace {

// Where an absolute path stands among the workspaces kept in the files
// folder. A tool call that names one of them by its absolute path is judged
// as the workspace path it aliases, so the files folder's own grant never
// lets one conversation change another's workspace, or all of them.
enum class FilesFolderPlace {
  Outside,       // not in a workspace area of the files folder
  OwnWorkspace,  // inside the current conversation's workspace folder
  Managed,       // the files folder itself, a workspace area as a whole, or another owner's part of it
};

FilesFolderPlace files_folder_place(const std::filesystem::path& files_root, std::string_view path,
                                    const std::optional<std::string>& conversation_id);

}  // namespace morvane::workspace

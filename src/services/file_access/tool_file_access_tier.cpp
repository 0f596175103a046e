/*
 * Works out which access tier a tool call needs on a given path. The tool id and arguments are
 * turned into candidate paths, each with a read, write or delete tier. The asked path is compared
 * with them by normalized key, and the highest tier among the matches wins. When none matches, the
 * tier follows from the tool id, or from the patch text for the patch tool.
 */
#include "services/file_access/tool_file_access_tier.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "services/file_access/policy_path.hpp"
#include "utils/text.hpp"

namespace morvane::file_access {
namespace {

// A path named by a call, with the tier the call needs on that path.
struct Candidate {
  std::string path;
  FileAccessTier tier;
};

// The returned pointer refers into the arguments and is valid only as long as they are; null
// stands for a missing or non-string argument.
const std::string* string_argument(const nlohmann::json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::string_view trim_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The paths a patch touches, read from its file headers; none when the
// text is not a patch (no begin and end markers, or a header without path).
std::optional<std::vector<Candidate>> patch_candidates(std::string_view patch) {
  std::vector<std::string_view> lines;
  // The bound is inclusive so that the text after the last newline, even if empty, becomes a line.
  // Without a further newline, end is the text's size and the next start lies past it, which ends
  // the loop.
  for (std::size_t start = 0; start <= patch.size();) {
    const std::size_t end = std::min(patch.find('\n', start), patch.size());
    lines.push_back(trim_line(patch.substr(start, end - start)));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines.front() != "*** Begin Patch" || lines.back() != "*** End Patch") return std::nullopt;
  std::vector<Candidate> out;
  // Points at the last element of out while a move header may still follow its update header. It
  // must be cleared or reassigned whenever out grows, because push_back can move the elements.
  Candidate* update = nullptr;
  for (std::string_view line : lines) {
    auto header = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!line.starts_with(prefix)) return std::nullopt;
      return std::string(line.substr(prefix.size()));
    };
    if (auto path = header("*** Add File: ")) {
      out.push_back({*path, FileAccessTier::Write});
      update = nullptr;
    } else if (auto path = header("*** Update File: ")) {
      out.push_back({*path, FileAccessTier::Write});
      update = &out.back();
    } else if (auto path = header("*** Delete File: ")) {
      out.push_back({*path, FileAccessTier::Delete});
      update = nullptr;
    } else if (auto path = header("*** Move to: ")) {
      // A move is valid only after an update header that has not already been moved.
      if (update == nullptr) return std::nullopt;
      // Moving removes the file from its old path, so the update's write tier is raised to delete
      // before push_back can invalidate the pointer. Updating a.txt with a move to b.txt gives
      // delete on a.txt and write on b.txt.
      update->tier = FileAccessTier::Delete;
      out.push_back({*path, FileAccessTier::Write});
      update = nullptr;
    } else if (line.starts_with("*** ") && line != "*** Begin Patch" && line != "*** End Patch" &&
               line != "*** End of File") {
      // An unknown header rejects the whole patch, so no partial list is returned.
      return std::nullopt;
    }
  }
  for (const Candidate& candidate : out) {
    if (candidate.path.empty()) return std::nullopt;
  }
  return out;
}

std::vector<Candidate> call_candidates(std::string_view tool_id, const nlohmann::json& arguments) {
  std::vector<Candidate> out;
  if (tool_id.starts_with("internal.archives.")) {
    if (auto path = string_argument(arguments, "path")) out.push_back({*path, FileAccessTier::Read});
    if (arguments.is_object() && arguments.contains("sources") && arguments["sources"].is_array()) {
      for (const auto& source : arguments["sources"]) {
        if (source.is_string()) out.push_back({source.get<std::string>(), FileAccessTier::Read});
      }
    }
    if (auto destination = string_argument(arguments, "destinationPath")) {
      out.push_back({*destination, FileAccessTier::Write});
    }
  } else if (tool_id == "internal.workspace.apply_patch") {
    if (auto patch = string_argument(arguments, "patch")) {
      // A patch that does not parse leaves the list empty, and the caller then falls back to the
      // default tier.
      if (auto touched = patch_candidates(*patch)) out = std::move(*touched);
    }
  } else if (tool_id.find(".move_") != std::string_view::npos || tool_id.find(".rename_") != std::string_view::npos) {
    const std::string* path = string_argument(arguments, "path");
    if (path == nullptr) return out;
    out.push_back({*path, FileAccessTier::Delete});
    if (auto destination = string_argument(arguments, "destinationPath")) {
      out.push_back({*destination, FileAccessTier::Write});
    } else if (auto name = string_argument(arguments, "newName")) {
      // A new name replaces only the last path component: "/a/b.txt" with newName "c.txt" gives
      // "/a/c.txt". A path without a slash, or the root itself, adds no target.
      const std::size_t slash = path->find_last_of('/');
      if (slash != std::string::npos && *path != "/") {
        out.push_back({path->substr(0, slash + 1) + *name, FileAccessTier::Write});
      }
    }
  }
  return out;
}

}  // namespace

std::string tool_path_key(std::string_view path) {
  // Lowercasing ASCII letters and dropping trailing slashes lets different spellings of a path
  // compare equal: "/Docs/" becomes "/docs". The root "/" becomes an empty key.
  std::string key = ascii_lower(strip_verbatim_prefix(std::string(path)));
  while (key.ends_with('/')) key.pop_back();
  return key;
}

FileAccessTier tool_call_required_tier(std::string_view tool_id, const nlohmann::json& arguments,
                                       std::string_view path) {
  const std::string asked = tool_path_key(path);
  std::optional<FileAccessTier> highest;
  for (const Candidate& candidate : call_candidates(tool_id, arguments)) {
    const std::string key = tool_path_key(candidate.path);
    // A candidate counts when it is the asked path or lies below it. Asking about "/a" matches
    // "/a/b" but not "/ab", because the slash is part of the prefix.
    if (key != asked && !key.starts_with(asked + "/")) continue;
    if (!highest || !tier_at_least(*highest, candidate.tier)) highest = candidate.tier;
  }
  return highest ? *highest : tool_call_default_tier(tool_id, arguments);
}

FileAccessTier tool_call_default_tier(std::string_view tool_id, const nlohmann::json& arguments) {
  // The patch tool is decided by its text, without parsing it, so this also works for a patch that
  // gave no candidates.
  if (tool_id == "internal.workspace.apply_patch") {
    const std::string* patch = string_argument(arguments, "patch");
    if (patch == nullptr) return FileAccessTier::Write;
    if (patch->find("*** Delete File:") != std::string::npos || patch->find("*** Move to:") != std::string::npos) {
      return FileAccessTier::Delete;
    }
    return FileAccessTier::Write;
  }
  // Needs its own case, since the action "extract" matches none of the prefixes below and would
  // end as a read.
  if (tool_id == "internal.archives.extract") return FileAccessTier::Write;
  const std::size_t dot = tool_id.rfind('.');
  const std::string_view action = dot == std::string_view::npos ? tool_id : tool_id.substr(dot + 1);
  // Delete prefixes are tested on the part after the last dot; renaming and moving count as delete
  // because the old path disappears.
  for (std::string_view prefix : {"delete_", "rename_", "move_"}) {
    if (action.starts_with(prefix)) return FileAccessTier::Delete;
  }
  for (std::string_view prefix : {"create_", "write_", "patch_"}) {
    if (action.starts_with(prefix)) return FileAccessTier::Write;
  }
  if (action == "create" || action == "apply" || action == "apply_operations") return FileAccessTier::Write;
  return FileAccessTier::Read;
}

}  // namespace morvane::file_access

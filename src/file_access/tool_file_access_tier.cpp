/*
 * Works out which access tier a built-in tool call needs on a path, from the tool id and the
 * call's JSON arguments. call_candidates turns the arguments into pairs of path and tier, parsing
 * the text when the tool is a patch, and tool_call_required_tier keeps the highest tier among
 * those that match the path. When none match, tool_call_default_tier decides from the id or a
 * search of the patch text. Arguments that are missing or of the wrong type are passed over, not
 * reported.
 */
#include "file_access/tool_file_access_tier.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "file_access/policy_path.hpp"
#include "file_access/workspace_patch.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {
namespace {

struct Candidate {
  std::string path;
  FileAccessTier tier;
};

// Null stands for a non-object, a missing name and a non-string value alike. The pointer leads
// into `arguments`, so it is valid only while that object lives unchanged.
const std::string* string_argument(const nlohmann::json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The paths a patch touches, as the patch commit will see them; none when
// the text is not a well-formed patch.
std::optional<std::vector<Candidate>> patch_candidates(std::string_view patch) {
  if (!check_utf8(patch)) return std::nullopt;
  // Trimmed because the parser wants the begin marker as the very first line and the end marker as
  // the last.
  auto operations = parse_workspace_patch(trim_unicode_whitespace(patch));
  if (!operations) return std::nullopt;
  std::vector<Candidate> out;
  for (const PatchTouchedPath& touched : patch_touched_paths(*operations)) {
    // The touched path is a view into `operations`, which ends with this function, so the text is
    // copied.
    out.push_back({std::string(touched.path), touched.tier});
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
      if (auto touched = patch_candidates(*patch)) out = std::move(*touched);
    }
  } else if (tool_id.find(".move_") != std::string_view::npos || tool_id.find(".rename_") != std::string_view::npos) {
    const std::string* path = string_argument(arguments, "path");
    if (path == nullptr) return out;
    // Moving takes the source away, hence Delete there and only Write at the target.
    out.push_back({*path, FileAccessTier::Delete});
    if (auto destination = string_argument(arguments, "destinationPath")) {
      out.push_back({*destination, FileAccessTier::Write});
    } else if (auto name = string_argument(arguments, "newName")) {
      const std::size_t slash = path->find_last_of('/');
      // The new name replaces the last component: "/a/b.txt" with "c.txt" gives "/a/c.txt".
      // Without a slash there is no parent to build on, and only the source counts.
      if (slash != std::string::npos && *path != "/") {
        out.push_back({path->substr(0, slash + 1) + *name, FileAccessTier::Write});
      }
    }
  }
  return out;
}

}  // namespace

std::string tool_path_key(std::string_view path) {
  std::string key = ascii_lower(strip_verbatim_prefix(std::string(path)));
  while (key.ends_with('/')) key.pop_back();
  // A path of slashes alone ends up empty; the prefix test in tool_call_required_tier then becomes
  // "/" and matches every absolute path.
  return key;
}

FileAccessTier tool_call_required_tier(std::string_view tool_id, const nlohmann::json& arguments,
                                       std::string_view path) {
  const std::string asked = tool_path_key(path);
  std::optional<FileAccessTier> highest;
  for (const Candidate& candidate : call_candidates(tool_id, arguments)) {
    const std::string key = tool_path_key(candidate.path);
    // The added slash keeps "/ab" from counting as below "/a". Asking about "/a" while "/a/b" is
    // moved yields Delete.
    if (key != asked && !key.starts_with(asked + "/")) continue;
    if (!highest || !tier_at_least(*highest, candidate.tier)) highest = candidate.tier;
  }
  return highest ? *highest : tool_call_default_tier(tool_id, arguments);
}

FileAccessTier tool_call_default_tier(std::string_view tool_id, const nlohmann::json& arguments) {
  if (tool_id == "internal.workspace.apply_patch") {
    const std::string* patch = string_argument(arguments, "patch");
    if (patch == nullptr) return FileAccessTier::Write;
    // A plain search, not tied to line starts, so it also works on text the parser refuses; the
    // same words inside added content raise the tier too.
    if (patch->find("*** Delete File:") != std::string::npos || patch->find("*** Move to:") != std::string::npos) {
      return FileAccessTier::Delete;
    }
    return FileAccessTier::Write;
  }
  if (tool_id == "internal.archives.extract") return FileAccessTier::Write;
  const std::size_t dot = tool_id.rfind('.');
  // Only the part after the last dot is judged: "x.y.delete_file" gives "delete_file". An id
  // without a dot is taken whole.
  const std::string_view action = dot == std::string_view::npos ? tool_id : tool_id.substr(dot + 1);
  for (std::string_view prefix : {"delete_", "rename_", "move_"}) {
    if (action.starts_with(prefix)) return FileAccessTier::Delete;
  }
  for (std::string_view prefix : {"create_", "write_", "patch_"}) {
    if (action.starts_with(prefix)) return FileAccessTier::Write;
  }
  if (action == "create" || action == "apply" || action == "apply_operations") return FileAccessTier::Write;
  // Every action not matched above counts as Read, so a new tool that changes files needs a
  // matching name or a case of its own here.
  return FileAccessTier::Read;
}

}  // namespace morvane::file_access

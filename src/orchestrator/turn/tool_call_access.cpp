/*
 * Decides whether one tool call may go ahead or must wait for approval, and records the answer on
 * the call itself. The paths named in its arguments are first turned into requests and judged
 * against the run's file grants; the workspace path rules, the patch rules and last the tool's
 * declared effect follow. The first step that settles the matter returns, so the order of the
 * steps is part of the policy. Helpers tell local paths from workspace paths, and the
 * conversation's own workspace from others, since each is judged differently.
 */
#include "orchestrator/turn/tool_call_access.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "file_access/file_access_status.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/tool_file_access_tier.hpp"
#include "file_access/workspace_patch.hpp"
#include "tools/builtin_dispatch.hpp"
#include "tools/tool_arguments.hpp"
#include "utils/text.hpp"
#include "workspace/files_folder_alias.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::orchestrator::turn {
namespace {

using file_access::FileAccessTier;

// One path to be judged. When `creates` is set, `decide` takes the new-path check and does not
// read `kind`, which is why files about to be created can carry "folder" here.
struct PathAccessRequest {
  std::string path;
  std::string kind;  // "file" or "folder"
  bool creates = false;
};

// A string argument trimmed; none when missing, not a string or blank.
std::optional<std::string> trimmed_string_argument(const nlohmann::json& arguments, std::string_view key) {
  // Items of a merge's "sources" array are passed in as they come, so an item that is a plain
  // string or number must yield no path here.
  if (!arguments.is_object()) return std::nullopt;
  auto text = tools::string_argument(arguments, key);
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Items that are not strings are skipped, and the rest are returned untrimmed, blanks included; a
// caller that needs clean paths has to trim them itself, as the image branch does.
std::vector<std::string> string_items(const nlohmann::json& arguments, std::string_view key) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  const auto found = arguments.find(std::string(key));
  if (found == arguments.end() || !found->is_array()) return out;
  for (const auto& item : *found)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The PDF branches make no path request for these URIs, so step 1 does not judge them as local
// files.
bool is_attachment_uri(std::string_view path) { return path.starts_with("morvane-file://"); }

// An absolute path into the files folder's workspaces is judged as the
// workspace path it names: the files folder's own grant must not decide it.
workspace::FilesFolderPlace files_folder_place(const OrchestratorRun& run, std::string_view path) {
  // Without a file access context there is no files folder to compare with, so each path counts as
  // outside it and only logical workspace paths are still recognised.
  if (!run.file_access_context) return workspace::FilesFolderPlace::Outside;
  return workspace::files_folder_place(run.file_access_context->files_root, path, run.conversation_id);
}

// True for the workspace of any conversation, in either spelling: a logical path or an absolute
// path into the files folder. `in_own_workspace` is the narrower test, and the difference between
// the two is what marks a path as another workspace's.
bool is_workspace_path(const OrchestratorRun& run, std::string_view path) {
  return workspace::is_workspace_logical_path(path) ||
         files_folder_place(run, path) != workspace::FilesFolderPlace::Outside;
}

bool in_own_workspace(const OrchestratorRun& run, std::string_view path) {
  return workspace::path_in_current_thread_workspace(path, run.conversation_id) ||
         files_folder_place(run, path) == workspace::FilesFolderPlace::OwnWorkspace;
}

// The error_code overload does not throw on a path that is missing or cannot be read; it yields
// false, so such an archive source is judged as a "file".
bool is_directory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::string parent_joined(const std::string& path, const std::string& name) {
  const auto slash = path.find_last_of('/');
  // A relative workspace path's sibling stays relative.
  if (slash == std::string::npos) return name;
  // "/a/b.txt" with "c.txt" gives "/a/c.txt". For "/b.txt" the slash is at 0 and the parent is
  // empty, so the root has to be put back to get "/c.txt".
  const std::string parent = path.substr(0, slash);
  return (parent.empty() ? std::string("/") : parent + "/") + name;
}

// These take their input from a single "path" argument. The merge tool is not listed because its
// paths sit inside "sources" and need their own branch.
constexpr std::array<std::string_view, 6> pdf_path_tools{"internal.pdf.preview",       "internal.pdf.read_pages",
                                                        "internal.pdf.search_text",   "internal.pdf.extract_pages",
                                                        "internal.pdf.extract_details", "internal.pdf.transform_pages"};
// Both step 1 and step 2 go by this list, so a tool added here gets the local grant check and the
// workspace rules together. The patch tool stays out because its paths are inside the patch text,
// not in a "path" argument.
constexpr std::array<std::string_view, 10> workspace_path_tools{
    "internal.workspace.move_file",     "internal.workspace.write_file",   "internal.workspace.patch_file",
    "internal.workspace.move_folder",   "internal.workspace.create_file",  "internal.workspace.rename_file",
    "internal.workspace.delete_file",   "internal.workspace.create_folder", "internal.workspace.rename_folder",
    "internal.workspace.delete_folder"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

bool is_move_or_rename(std::string_view id) {
  return id == "internal.workspace.move_file" || id == "internal.workspace.rename_file" ||
         id == "internal.workspace.move_folder" || id == "internal.workspace.rename_folder";
}

// Where a move or rename puts its source: "destinationPath", or "newName"
// beside the source.
std::optional<std::string> move_destination(const nlohmann::json& args, const std::optional<std::string>& path) {
  // "destinationPath" wins when both are given. Otherwise "newName" needs the source path:
  // "docs/a.txt" with "b.txt" gives "docs/b.txt". With neither there is no destination, and only
  // the source is judged.
  std::optional<std::string> destination = trimmed_string_argument(args, "destinationPath");
  if (!destination && path)
    if (auto name = trimmed_string_argument(args, "newName")) destination = parent_joined(*path, *name);
  return destination;
}

// The local paths a call touches, in argument order.
std::expected<std::vector<PathAccessRequest>, std::string> local_path_requests(const OrchestratorRun& run,
                                                                               std::string_view id,
                                                                               const nlohmann::json& args) {
  // The order matters to the user: `resolve_tool_call_access` stops at the first request that is
  // not granted and asks about that one.
  std::vector<PathAccessRequest> out;
  const auto local = [](const std::string& path) { return !workspace::is_workspace_logical_path(path); };
  if (id == "internal.pdf.merge") {
    if (args.is_object() && args.contains("sources") && args["sources"].is_array())
      for (const auto& source : args["sources"])
        if (auto path = trimmed_string_argument(source, "path"); path && !is_attachment_uri(*path))
          out.push_back({*path, "file"});
  } else if (listed(pdf_path_tools, id)) {
    if (auto path = trimmed_string_argument(args, "path"); path && !is_attachment_uri(*path)) out.push_back({*path, "file"});
  } else if (id == "internal.images.read") {
    for (auto& path : string_items(args, "paths")) {
      const std::string trimmed(trim_unicode_whitespace(path));
      if (!trimmed.empty()) out.push_back({trimmed, "file"});
    }
  } else if (id == "internal.archives.list") {
    if (auto path = trimmed_string_argument(args, "path")) out.push_back({*path, "file"});
  } else if (id == "internal.archives.extract") {
    if (auto path = trimmed_string_argument(args, "path")) out.push_back({*path, "file"});
    // The archive is judged as an existing file and the destination as a new path, so extraction
    // needs both granted.
    if (auto destination = trimmed_string_argument(args, "destinationPath")) out.push_back({*destination, "folder", true});
  } else if (id == "internal.archives.create") {
    for (auto& source : string_items(args, "sources")) out.push_back({source, is_directory(source) ? "folder" : "file"});
    if (auto destination = trimmed_string_argument(args, "destinationPath")) out.push_back({*destination, "folder", true});
  } else if (id == "internal.files.read_file") {
    if (auto path = trimmed_string_argument(args, "path"); path && local(*path)) out.push_back({*path, "file"});
  } else if (id == "internal.files.list_folder") {
    if (auto path = trimmed_string_argument(args, "path")) out.push_back({*path, "folder"});
  } else if (listed(workspace_path_tools, id)) {
    const auto path = trimmed_string_argument(args, "path");
    if (id == "internal.workspace.create_file" || id == "internal.workspace.create_folder") {
      if (path && local(*path)) out.push_back({*path, "folder", true});
    } else if (id == "internal.workspace.write_file") {
      // Writing over an existing file is judged on that file; writing to a path that does not
      // exist yet is judged as creating it.
      if (path && local(*path))
        out.push_back(file_access::path_exists_no_follow(*path) ? PathAccessRequest{*path, "file"}
                                                                : PathAccessRequest{*path, "folder", true});
    } else if (path && local(*path)) {
      out.push_back({*path, std::string(workspace_tool_target_kind(id))});
    }
    // The destination is added as a second request, so a grant on the source alone does not let a
    // file be moved to an ungranted place.
    if (is_move_or_rename(id)) {
      const auto destination = move_destination(args, path);
      if (destination && local(*destination)) out.push_back({*destination, "folder", true});
    }
  } else if (id == "internal.workspace.apply_patch") {
    const auto patch = trimmed_string_argument(args, "patch");
    // A missing or unreadable patch fails the call instead of asking for approval, because the
    // paths it would touch cannot be known.
    if (!patch) return std::unexpected(std::string(apply_patch_requires_patch));
    auto operations = file_access::parse_workspace_patch(*patch);
    if (!operations) return std::unexpected(std::move(operations.error()));
    for (const auto& operation : *operations) {
      if (const auto* add = std::get_if<file_access::AddFile>(&operation)) {
        if (local(add->path)) out.push_back({add->path, "folder", true});
      } else if (const auto* remove = std::get_if<file_access::DeleteFile>(&operation)) {
        if (local(remove->path)) out.push_back({remove->path, "file"});
      } else if (const auto* update = std::get_if<file_access::UpdateFile>(&operation)) {
        if (local(update->path)) out.push_back({update->path, "file"});
        // A patch that moves a file touches two places: the old path is judged as an existing file
        // and the new one as a path to be created.
        if (update->move_to && local(*update->move_to)) out.push_back({*update->move_to, "folder", true});
      }
    }
  }
  // Aliases of workspace paths are left to the workspace rules below.
  std::erase_if(out, [&](const PathAccessRequest& request) {
    return files_folder_place(run, request.path) != workspace::FilesFolderPlace::Outside;
  });
  return out;
}

// Dereferences the run's file access context, so callers must have checked that it is set. Grants
// held in the session state count in both lookups.
std::expected<file_access::FileAccessStatus, std::string> decide(const OrchestratorRun& run,
                                                                 const PathAccessRequest& request,
                                                                 FileAccessTier tier) {
  const auto& grants = run.session_state.temporary_file_access_grants;
  if (request.creates) return file_access::new_path_access_status(*run.file_access_context, request.path, tier, grants);
  return file_access::file_access_status(*run.file_access_context, request.path, request.kind, tier, grants);
}

// Only ever sets the approval; nothing in this policy clears a mark the call already carries.
void mark(records::QueuedToolCall& call, std::string kind) {
  call.requires_approval = true;
  call.approval_kind = std::move(kind);
}

bool auto_allowed(const std::vector<std::string>& ids, const tools::ToolDescriptor& tool) {
  return tools::external_capability_allowed(ids, tool);
}

bool auto_allowed_write(const OrchestratorRun& run, const tools::ToolDescriptor& tool) {
  return auto_allowed(run.run_config.auto_allow_write_ids, tool);
}

// Kept apart from the write list: a tool allowed to write without asking still has to ask before a
// destructive effect.
bool auto_allowed_destructive(const OrchestratorRun& run, const tools::ToolDescriptor& tool) {
  return auto_allowed(run.run_config.auto_allow_destructive_ids, tool);
}

// Step 3: a patch outside the conversation's workspace needs its effect approved.
std::expected<bool, std::string> patch_granted(const OrchestratorRun& run, const nlohmann::json& args,
                                               bool& deletes) {
  // The patch is parsed again here because step 1 does not run without a file access context, so a
  // bad patch may first be noticed at this point.
  const auto patch = trimmed_string_argument(args, "patch");
  if (!patch) return std::unexpected(std::string(apply_patch_requires_patch));
  auto operations = file_access::parse_workspace_patch(*patch);
  if (!operations) return std::unexpected(std::move(operations.error()));
  // Set before the first return of a verdict, since the caller needs it to choose the kind of
  // approval when the patch is not granted.
  deletes = tools::patch_deletes_files(*operations);
  if (!run.file_access_context) return false;
  for (const auto& touched : file_access::patch_touched_paths(*operations)) {
    const std::string path(touched.path);
    // Workspace paths are not looked up in the file grants. One in another conversation's
    // workspace leaves the whole patch ungranted; one in the own workspace passes, and the loop
    // moves on to the next path.
    if (is_workspace_path(run, path)) {
      if (!in_own_workspace(run, path)) return false;
      continue;
    }
    // A path counts as new only if the patch does not require it to exist and nothing is there. A
    // file to be updated that is missing is therefore still judged as an existing file, not as a
    // creation.
    const PathAccessRequest request{path, "file", !(touched.must_exist || file_access::path_exists_no_follow(path))};
    auto decision = decide(run, request, touched.tier);
    if (!decision) return std::unexpected(std::move(decision.error()));
    if (!decision->granted) return false;
  }
  return true;
}

}  // namespace

// Creating a folder is answered with "file", but both steps treat that tool as creating a new
// path, where the kind is not read.
std::string_view workspace_tool_target_kind(std::string_view tool_id) {
  if (tool_id == "internal.workspace.move_folder" || tool_id == "internal.workspace.rename_folder" ||
      tool_id == "internal.workspace.delete_folder")
    return "folder";
  return "file";
}

// Success means only that the decision was made: the caller must read `requires_approval` to learn
// whether the call may run. An error means the call could not be judged, and no approval is marked
// for it by this pass.
std::expected<void, std::string> resolve_tool_call_access(const OrchestratorRun& run,
                                                          const tools::ToolDescriptor& tool,
                                                          records::QueuedToolCall& call) {
  const std::string& id = tool.id;
  const nlohmann::json& args = call.arguments;
  // Step 1: every local path the call touches must be granted.
  if (run.file_access_context) {
    auto requests = local_path_requests(run, id, args);
    if (!requests) return std::unexpected(std::move(requests.error()));
    for (const auto& request : *requests) {
      // The tier is worked out for each path, because one call can do different things to the
      // paths it names.
      const FileAccessTier tier = file_access::tool_call_required_tier(id, args, request.path);
      auto decision = decide(run, request, tier);
      if (!decision) return std::unexpected(std::move(decision.error()));
      if (decision->granted) continue;
      mark(call, "file_access");
      // A new path is shown as itself: approving it grants its chain only.
      auto exact = request.creates ? file_access::normalize_policy_path(request.path)
                                   : std::expected<std::string, std::string>(decision->path);
      // The decision's own path serves as the fallback when a new path cannot be normalised, so
      // the approval still names something.
      call.access_path = exact ? *exact : decision->path;
      call.access_kind = decision->kind;
      return {};
    }
  }
  // Step 2: the workspace tool's own path.
  if (listed(workspace_path_tools, id)) {
    if (const auto path = trimmed_string_argument(args, "path")) {
      // A move out of the conversation's workspace into another workspace
      // changes that one too.
      const auto destination = is_move_or_rename(id) ? move_destination(args, path) : std::nullopt;
      // Moving a file from the own workspace into another conversation's sets this, and the call
      // goes on to the effect rules. A local destination does not set it; step 1 judges that one
      // when there is a file access context.
      const bool leaves = destination && is_workspace_path(run, *destination) && !in_own_workspace(run, *destination);
      if (in_own_workspace(run, *path) && !leaves) return {};
      // Reached by local paths, for which a grant at the tool's default tier stands in for consent
      // to the effect. Without the grant nothing fails here; the call falls through to step 4, as
      // does a path in another conversation's workspace.
      if (!is_workspace_path(run, *path) && run.file_access_context) {
        const FileAccessTier tier = file_access::tool_call_default_tier(id, args);
        const bool creates = id == "internal.workspace.create_file" || id == "internal.workspace.create_folder" ||
                             (id == "internal.workspace.write_file" && !file_access::path_exists_no_follow(*path));
        auto decision = decide(run, {*path, std::string(workspace_tool_target_kind(id)), creates}, tier);
        if (!decision) return std::unexpected(std::move(decision.error()));
        if (decision->granted) return {};
      }
    }
  } else if (id == "internal.workspace.apply_patch") {
    // Step 3.
    bool deletes = false;
    auto granted = patch_granted(run, args, deletes);
    if (!granted) return std::unexpected(std::move(granted.error()));
    if (*granted) return {};
    // One deletion makes the whole patch destructive, so a run that allows only writes without
    // asking still stops for a patch that adds two files and deletes a third.
    if (deletes) {
      if (!auto_allowed_destructive(run, tool)) mark(call, "destructive");
    } else if (!auto_allowed_write(run, tool)) {
      mark(call, "write");
    }
    return {};
  }
  // Step 4: the tool's effect.
  if (tool.kind == tools::ToolKind::A2a || tool.kind == tools::ToolKind::System ||
      (tool.kind == tools::ToolKind::Internal && id.starts_with("internal.delegation.")))
    return {};
  // Such a tool needs no consent to its effect, but the paths it reads have already had to pass
  // step 1.
  if (tool.effect == "read_only") return {};
  if (tool.effect == "destructive") {
    if (!auto_allowed_destructive(run, tool)) mark(call, tool.effect);
    return {};
  }
  // Every effect other than the two above is handled as a write, including a text not known here,
  // so an unexpected value leads to a question unless the run allows the tool. The approval kind
  // repeats the tool's own effect text.
  if (!auto_allowed_write(run, tool)) mark(call, tool.effect);
  return {};
}

}  // namespace morvane::orchestrator::turn

/*
 * Carries out workspace tool calls on one of two back ends: the run's managed workspace for
 * logical paths, the approved local folders for the rest. `run_workspace_tool` chooses by the
 * `path` argument alone, so a new name or destination is handed on to the side already chosen. A
 * patch has no single path and takes its own route: parse, resolve its paths, commit, then make
 * attachments. Managed creates and writes, and patches, queue attachment drafts in the run's
 * session state. Failures come back as error text through `std::expected`.
 */
#include "orchestrator/executors/workspace_tool_executor.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "file_access/local_files/create_local_folder.hpp"
#include "file_access/local_files/local_delete.hpp"
#include "file_access/local_files/local_move.hpp"
#include "file_access/local_files/write_local_file.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/workspace_patch.hpp"
#include "tools/tool_arguments.hpp"
#include "utils/json/codec.hpp"
#include "utils/log.hpp"
#include "utils/sha256.hpp"
#include "workspace/text_typing.hpp"
#include "workspace/workspace_attachment_draft.hpp"
#include "workspace/workspace_file_content.hpp"
#include "workspace/workspace_logical_path.hpp"
#include "workspace/workspace_patch_commit.hpp"
#include "workspace/workspace_tree_operations.hpp"

namespace morvane::orchestrator {

namespace {

namespace fa = file_access;
namespace ws = workspace;
using Result = std::expected<nlohmann::json, std::string>;
using Grants = std::vector<fa::TemporaryFileAccessGrant>;

// Cut from a tool id to get the operation name, so "internal.workspace.move_file" becomes
// "move_file".
constexpr std::string_view kPrefix = "internal.workspace.";

// Only a real JSON boolean counts. With {"recursive": "true"} the value is a string, so the
// fallback applies and a folder delete stays non-recursive.
bool bool_argument(const nlohmann::json& arguments, const char* name, bool fallback) {
  if (!arguments.is_object()) return fallback;
  auto found = arguments.find(name);
  return found != arguments.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// write_file writes exactly the string it is given; only its presence is required.
std::expected<std::string, std::string> content_argument(const nlohmann::json& arguments) {
  if (auto value = tools::string_argument(arguments, "content")) return std::move(*value);
  return std::unexpected(std::string("Argument 'content' is required."));
}

// Both ids are optional in the run and are passed on as they are; a run outside a conversation has
// no `conversation_id`.
ws::WorkspaceRunIds run_ids(const OrchestratorRun& run) { return {run.conversation_id, run.process_run_id}; }

// Tells a missing argument from a malformed one: absence gets its own text here, while a wrong
// shape is reported by `parse_code_replacements`. The `contains` test must come first because `at`
// throws for an absent key.
std::expected<std::vector<fa::CodeReplacement>, std::string> replacements_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("replacements")) {
    return std::unexpected(std::string(patch_file_requires_replacements_text));
  }
  return parse_code_replacements(arguments.at("replacements"));
}

// Adds to the run's pending list and never replaces it, so drafts from several calls in one run
// gather in call order. An empty draft leaves the list as it was.
void append_draft(OrchestratorRun& run, std::optional<records::MessageAttachmentDraft> draft) {
  if (draft) run.session_state.pending_workspace_attachments.push_back(std::move(*draft));
}

// Runs `call` with the named required string argument, or fails with its error.
template <class Call>
Result with_required(const nlohmann::json& args, const char* name, Call&& call) {
  // `call` runs before this function returns, so the lambdas passed in may hold references to the
  // caller's locals. It is not run at all when the argument fails.
  auto value = tools::required_string_argument(args, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return call(*value);
}

// The names `run_local` accepts. A new local operation needs both an entry here and a branch
// below; without the entry it is turned away before its branch is reached.
constexpr std::string_view kLocalOperations[] = {"create_folder", "rename_folder", "delete_folder", "move_folder",
                                                 "create_file",   "rename_file",   "delete_file",   "write_file",
                                                 "patch_file",    "move_file"};

// Runs one operation on a path that is not a logical one. The temporary grants go along with every
// file access call, and `tool_id` serves only the error text.
Result run_local(std::string_view op, const fa::FileAccessContext& ctx, const nlohmann::json& args,
                 const Grants& grants, std::string_view tool_id) {
  // The name is checked before the arguments, so an unknown tool is reported as unsupported even
  // when its path is missing too.
  if (std::ranges::find(kLocalOperations, op) == std::end(kLocalOperations)) {
    return std::unexpected(fmt::format(fmt::runtime(unsupported_workspace_tool_text), tool_id));
  }
  // The result is kept unchecked for now, because `patch_file` reports bad replacements ahead of a
  // bad path. The other operations test it right after that branch.
  auto path = tools::required_string_argument(args, "path");
  if (op == "patch_file") {
    auto replacements = replacements_argument(args);
    if (!replacements) return std::unexpected(std::move(replacements.error()));
    if (!path) return std::unexpected(std::move(path.error()));
    // A patch must name the hash of the file it was prepared against, whereas `write_file` below
    // may leave it out.
    auto expected = tools::required_string_argument(args, "expectedSha256");
    if (!expected) return std::unexpected(std::move(expected.error()));
    return fa::patch_local_file(ctx, *path, *expected, *replacements, grants);
  }
  if (!path) return std::unexpected(std::move(path.error()));
  if (op == "create_folder") return fa::create_local_folder(ctx, *path, bool_argument(args, "createParents", true), grants);
  if (op == "rename_folder") {
    return with_required(args, "newName",
                         [&](const std::string& n) { return fa::rename_local_folder(ctx, *path, n, grants); });
  }
  // Recursion has to be asked for: without the flag it is false, while `createParents` defaults to
  // true in the creating operations.
  if (op == "delete_folder") return fa::delete_local_folder(ctx, *path, bool_argument(args, "recursive", false), grants);
  if (op == "move_folder") {
    return with_required(args, "destinationPath",
                         [&](const std::string& d) { return fa::move_local_folder(ctx, *path, d, grants); });
  }
  if (op == "create_file") {
    // Missing content means an empty file here, unlike `write_file`, where it is an error.
    return fa::create_local_file(ctx, *path, tools::string_argument(args, "content").value_or(""),
                                 bool_argument(args, "createParents", true), grants);
  }
  if (op == "rename_file") {
    return with_required(args, "newName",
                         [&](const std::string& n) { return fa::rename_local_file(ctx, *path, n, grants); });
  }
  if (op == "delete_file") return fa::delete_local_file(ctx, *path, grants);
  if (op == "write_file") {
    auto content = content_argument(args);
    if (!content) return std::unexpected(std::move(content.error()));
    return fa::write_local_file(ctx, *path, *content, tools::string_argument(args, "expectedSha256"),
                                bool_argument(args, "createParents", true), grants);
  }
  if (op == "move_file") {
    return with_required(args, "destinationPath",
                         [&](const std::string& d) { return fa::move_local_file(ctx, *path, d, grants); });
  }
  // Reached only if a name is added to `kLocalOperations` without a branch of its own.
  return std::unexpected(fmt::format(fmt::runtime(unsupported_workspace_tool_text), tool_id));
}

// Runs one operation on a logical path. The caller must have checked `run.workspace_access`, which
// is dereferenced at once. No grants are passed, since the workspace functions work from the
// service and the run's ids.
Result run_managed(OrchestratorRun& run, std::string_view op, const std::string& path, const nlohmann::json& args) {
  const auto& service = *run.workspace_access;
  const auto ids = run_ids(run);
  if (op == "create_folder") {
    return ws::create_workspace_folder(service, ids, path, bool_argument(args, "createParents", true));
  }
  // Files and folders share one rename function here, and one move function below; the local side
  // has a separate function for each kind.
  if (op == "rename_folder" || op == "rename_file") {
    return with_required(args, "newName",
                         [&](const std::string& n) { return ws::rename_workspace_path(service, ids, path, n); });
  }
  if (op == "delete_folder") return ws::delete_workspace_path(service, ids, path, bool_argument(args, "recursive", false));
  // Passes false outright, so a `recursive` argument sent with `delete_file` has no effect.
  if (op == "delete_file") return ws::delete_workspace_path(service, ids, path, false);
  if (op == "move_folder" || op == "move_file") {
    return with_required(args, "destinationPath",
                         [&](const std::string& d) { return ws::move_workspace_path(service, ids, path, d); });
  }
  if (op == "create_file" || op == "write_file") {
    // Creating and writing share one call and differ in three ways: `write_file` may overwrite,
    // must have content and may carry an expected hash. For `create_file` the hash stays empty
    // even if the arguments hold one.
    const bool overwrite = op == "write_file";
    std::string content;
    std::optional<std::string> expected;
    if (overwrite) {
      auto given = content_argument(args);
      if (!given) return std::unexpected(std::move(given.error()));
      content = std::move(*given);
      expected = tools::string_argument(args, "expectedSha256");
    } else {
      content = tools::string_argument(args, "content").value_or("");
    }
    auto written = ws::write_workspace_file(service, ids, path, content, expected,
                                            bool_argument(args, "createParents", true), overwrite);
    if (!written) return std::unexpected(std::move(written.error()));
    // Queued only after the write has succeeded, so a failed write leaves no pending attachment.
    // The draft and the result are separate members, so moving one leaves the other intact.
    append_draft(run, std::move(written->draft));
    return std::move(written->result);
  }
  if (op == "patch_file") {
    auto replacements = replacements_argument(args);
    if (!replacements) return std::unexpected(std::move(replacements.error()));
    auto expected = tools::required_string_argument(args, "expectedSha256");
    if (!expected) return std::unexpected(std::move(expected.error()));
    return ws::patch_workspace_file(service, ids, path, *expected, *replacements);
  }
  // Also the answer for an id without the workspace prefix, whose operation name is empty and
  // matches no branch above.
  return std::unexpected(fmt::format(fmt::runtime(managed_path_unsupported_text), path));
}

// The attachment of one file the patch wrote in the current conversation's
// workspace; none for other places, folders and vanished files.
std::expected<std::optional<records::MessageAttachmentDraft>, std::string> patched_file_draft(
    const OrchestratorRun& run, const std::string& logical) {
  // `apply_patch` has already made sure that the workspace access is present.
  const auto& service = *run.workspace_access;
  auto resolved = ws::resolve_workspace_logical_path(service.files_root, run_ids(run), logical);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Asks for read access to the resolved path before its content is opened, with an empty grant
  // list: the call's temporary grants do not count here.
  auto authorized =
      fa::authorize_local_paths(service.file_access, {{resolved->absolute_path.string(), fa::FileAccessTier::Read, false}}, {});
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  std::error_code ec;
  // `symlink_status` does not follow links, so a symbolic link is not a regular file and gets no
  // attachment. With `ec` given, a vanished file shows up as a status rather than an exception and
  // ends here as well.
  if (resolved->root_kind != ws::kRootThread || !run.conversation_id || resolved->owner_id != *run.conversation_id ||
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(resolved->absolute_path, ec))) {
    return std::nullopt;
  }
  std::ifstream in(resolved->absolute_path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A file that cannot be opened leaves `in` failed without end of file, which gives the error. An
  // empty file leaves `in` good, so it goes on with empty content and size 0.
  if (!in && !in.eof()) return std::unexpected(fmt::format("Could not read '{}'.", resolved->logical_path));
  const auto content = bytes.str();
  // Size and hash come from the same bytes in memory, so they agree with each other even if the
  // file changes meanwhile. An extension without a known text type falls back to "text/plain".
  return ws::managed_file_draft(*resolved, ws::text_mime_for_extension(resolved->file_name).value_or("text/plain"),
                                content.size(), sha256_hex(content));
}

// Resolves the targets of all operations before the single commit, so a path that is refused, even
// in the last operation, ends the call before `apply_workspace_patch` has been called.
Result apply_patch(OrchestratorRun& run, const fa::FileAccessContext& ctx, const nlohmann::json& args,
                   const Grants& grants) {
  auto text = tools::required_string_argument(args, "patch");
  if (!text) return std::unexpected(std::move(text.error()));
  auto operations = fa::parse_workspace_patch(*text);
  if (!operations) return std::unexpected(std::move(operations.error()));
  // Checked after parsing, so a malformed patch is reported as such even in a run without a
  // workspace.
  if (!run.workspace_access) return std::unexpected(std::string(workspace_unavailable_text));

  std::vector<ws::ResolvedPatchOperation> resolved;
  // Logical paths that should hold a file after the patch: added files and updated ones under
  // their final name. Deleted files and local paths are not listed, as they get no attachment.
  std::vector<std::string> touched;
  auto resolve = [&](const std::string& path, bool existing) {
    return resolve_patch_target_path(run, ctx, path, existing, grants);
  };
  for (const auto& operation : *operations) {
    // Starts with no source and no destination. An add fills the destination, a delete the source,
    // and an update the source plus, when it moves the file, the destination.
    ws::ResolvedPatchOperation item{std::nullopt, std::nullopt, operation};
    if (const auto* add = std::get_if<fa::AddFile>(&operation)) {
      // False because the file is still to be created; deletes and updates pass true for the file
      // they start from.
      auto target = resolve(add->path, false);
      if (!target) return std::unexpected(std::move(target.error()));
      item.destination = std::move(*target);
      if (ws::is_workspace_logical_path(add->path)) touched.push_back(add->path);
    } else if (const auto* del = std::get_if<fa::DeleteFile>(&operation)) {
      auto source = resolve(del->path, true);
      if (!source) return std::unexpected(std::move(source.error()));
      item.source = std::move(*source);
    } else {
      const auto& update = std::get<fa::UpdateFile>(operation);
      auto source = resolve(update.path, true);
      if (!source) return std::unexpected(std::move(source.error()));
      item.source = std::move(*source);
      // The name the file ends up with. An update of a.txt that moves to b.txt keeps b.txt, so the
      // attachment is looked for there and not at the old name.
      const std::string& kept = update.move_to ? *update.move_to : update.path;
      if (update.move_to) {
        auto destination = resolve(*update.move_to, false);
        if (!destination) return std::unexpected(std::move(destination.error()));
        item.destination = std::move(*destination);
      }
      if (ws::is_workspace_logical_path(kept)) touched.push_back(kept);
    }
    resolved.push_back(std::move(item));
  }

  auto committed = ws::apply_workspace_patch(ctx, resolved, grants);
  if (!committed) return std::unexpected(std::move(committed.error()));
  auto result = ws::build_patch_result(*committed);

  // The patch is on disk now: a file whose attachment cannot be made is
  // left out rather than reporting the whole call as failed.
  nlohmann::json attachments = nlohmann::json::array();
  // Runs after the commit because the drafts are built from the content now on disk.
  for (const auto& logical : touched) {
    auto draft = patched_file_draft(run, logical);
    if (!draft) {
      log_line("orchestrator", fmt::format("run_id={} path={} phase=patch_attachment_skipped error={}", run.run_id,
                                           logical, draft.error()));
      continue;
    }
    // No draft and no error: the file is not one of this conversation's regular files, so it is
    // passed over without a log line.
    if (!*draft) continue;
    // Must come before the `push_back` below, which moves the draft away together with the fields
    // read here.
    attachments.push_back({{"logicalPath", logical}, {"referenceUrl", (*draft)->reference_url}, {"sha256", (*draft)->sha256}});
    run.session_state.pending_workspace_attachments.push_back(std::move(**draft));
  }
  // The key is set even when the list is empty, so an object result always carries `attachments`.
  if (result.is_object()) result["attachments"] = std::move(attachments);
  return result;
}

}  // namespace

// Decodes the whole list or fails as a whole, with the codec's reason placed in
// `invalid_replacements_text`.
std::expected<std::vector<fa::CodeReplacement>, std::string> parse_code_replacements(const nlohmann::json& value) {
  auto read = json::from_json_value<std::vector<fa::CodeReplacement>>(value);
  if (!read) return std::unexpected(fmt::format(fmt::runtime(invalid_replacements_text), read.error()));
  return std::move(*read);
}

std::expected<std::filesystem::path, std::string> resolve_patch_target_path(const OrchestratorRun& run,
                                                                            const fa::FileAccessContext& context,
                                                                            std::string_view path, bool existing,
                                                                            const Grants& temporary_grants) {
  // `existing` and the grants matter only for local paths. A logical path is resolved from the
  // workspace root and the run's ids, whether or not a file is there yet.
  if (ws::is_workspace_logical_path(path)) {
    if (!run.workspace_access) return std::unexpected(std::string(workspace_unavailable_text));
    auto resolved = ws::resolve_workspace_logical_path(run.workspace_access->files_root, run_ids(run), path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return resolved->absolute_path;
  }
  // A source must be a file within the approved folders; a target that is still to be created goes
  // through the check for new destinations instead.
  auto local = existing ? fa::require_file_in_whitelisted_path(context, path, temporary_grants)
                        : fa::resolve_new_destination(context, path, temporary_grants);
  if (!local) return std::unexpected(std::move(local.error()));
  return std::filesystem::path(*local);
}

std::expected<nlohmann::json, std::string> run_workspace_tool(OrchestratorRun& run,
                                                              const fa::FileAccessContext& context,
                                                              std::string_view tool_id, const nlohmann::json& arguments,
                                                              const Grants& temporary_grants) {
  // Matched by its full id before the routing below, because a patch carries its paths in its text
  // and may mix logical and local ones.
  if (tool_id == "internal.workspace.apply_patch") return apply_patch(run, context, arguments, temporary_grants);
  // An id without the prefix gives an empty name, which neither side knows, so the call ends in an
  // error text.
  const std::string_view op = tool_id.starts_with(kPrefix) ? tool_id.substr(kPrefix.size()) : std::string_view();
  auto path = tools::string_argument(arguments, "path");
  if (path && ws::is_workspace_logical_path(*path)) {
    if (!run.workspace_access) return std::unexpected(std::string(workspace_unavailable_text));
    return run_managed(run, op, *path, arguments);
  }
  // A call without a usable path comes here too, and `run_local` reports the missing argument.
  return run_local(op, context, arguments, temporary_grants, tool_id);
}

}  // namespace morvane::orchestrator

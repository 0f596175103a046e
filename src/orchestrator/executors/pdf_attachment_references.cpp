/*
 * Turns the document reference in a PDF tool's arguments into a local file path. One step picks
 * the reference out of a JSON object, the next resolves it through the run's conversation,
 * database and workspace, and the parse functions write the path back into a copy of the
 * arguments. The first error ends the chain and is returned as text.
 */
#include "orchestrator/executors/pdf_attachment_references.hpp"

#include <fmt/format.h>

#include "chat/attachment_lookups.hpp"
#include "db/db_facade.hpp"
#include "utils/text.hpp"
#include "workspace/attachment_reference.hpp"

namespace morvane::orchestrator {


std::string attachment_storage_unavailable_error() {
  return "Attachment references are unavailable without attachment storage access.";
}

// The order of the names is the precedence: "fileRef" wins over "referenceUrl", which wins over
// "path". Values that are not strings or are blank are skipped rather than refused, so {"fileRef":
// " ", "path": " /a.pdf "} gives "/a.pdf".
std::expected<std::string, std::string> find_pdf_reference(const nlohmann::json& arguments) {
  for (const char* name : {"fileRef", "referenceUrl", "path"}) {
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) continue;
    auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(std::string(pdf_reference_missing_text));
}

std::expected<std::string, std::string> resolve_pdf_attachment(const OrchestratorRun& run, std::string_view reference) {
  const auto trimmed = trim_unicode_whitespace(reference);
  // Without the scheme the text counts as a local path and is returned unchecked, exactly as
  // passed in; the trimmed view serves only the scheme test and the parser.
  if (!trimmed.starts_with(workspace::kReferenceScheme)) return std::string(reference);
  auto parsed = workspace::parse_attachment_reference(trimmed);
  if (!parsed) return std::unexpected(fmt::format("invalid_attachment_reference: {}", parsed.error()));
  // The conversation is compared before any lookup, so a reference from another conversation is
  // refused without touching the database.
  if (!run.conversation_id) return std::unexpected(std::string("attachment_wrong_conversation: no active conversation"));
  if (parsed->conversation_id != *run.conversation_id) {
    return std::unexpected(fmt::format(
        "attachment_wrong_conversation: reference belongs to '{}' but active conversation is '{}'",
        parsed->conversation_id, *run.conversation_id));
  }
  if (!run.journal_db) return std::unexpected(std::string(attachment_db_unavailable_text));
  if (!run.workspace_access) return std::unexpected(attachment_storage_unavailable_error());
  auto row = db::db_read(*run.journal_db, chat::kOpResolvePdf, run.run_id, [&](db::Transaction& tx) {
    return chat::resolve_pdf_attachment_row(tx, parsed->attachment_id, parsed->conversation_id);
  });
  if (!row) return std::unexpected(std::move(row.error()));
  // Two layers: the outer result carries a failed read, the inner one is empty when no row
  // matched.
  if (!*row) return std::unexpected(fmt::format("attachment_not_found: {}", parsed->attachment_id));
  const auto& attachment = **row;
  // Either field is enough. A row whose media kind is not "pdf" still passes with MIME type
  // "application/pdf"; it is refused only when both disagree.
  if (attachment.media_kind != "pdf" && attachment.mime_type != "application/pdf") {
    return std::unexpected(
        fmt::format("attachment_not_pdf: '{}' has MIME type '{}'", attachment.display_name, attachment.mime_type));
  }
  auto file = chat::resolve_attachment_file(run.workspace_access->files_root, attachment.relative_path);
  if (!file) {
    // An invalid stored path keeps its own error text; every other failure is reported as a
    // missing file, named by its reference URL.
    if (file.error() == chat::kInvalidAttachmentPath) return std::unexpected(std::move(file.error()));
    return std::unexpected(fmt::format("attachment_file_missing: {}", attachment.reference_url));
  }
  return file->string();
}

namespace {

// Writes the local path the object's PDF reference stands for under "path".
std::expected<void, std::string> resolve_path_member(const OrchestratorRun& run, nlohmann::json& object) {
  auto reference = find_pdf_reference(object);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto path = resolve_pdf_attachment(run, *reference);
  if (!path) return std::unexpected(std::move(path.error()));
  // Overwrites or adds "path" only. A "fileRef" or "referenceUrl" stays in the object beside it.
  object["path"] = std::move(*path);
  return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_pdf_tool_arguments(const OrchestratorRun& run,
                                                                    const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::unexpected(std::string(pdf_arguments_not_object_text));
  // Resolution works on a copy, so the caller still holds the arguments as they were sent.
  auto out = arguments;
  if (auto resolved = resolve_path_member(run, out); !resolved) return std::unexpected(std::move(resolved.error()));
  return out;
}

std::expected<nlohmann::json, std::string> parse_pdf_merge_arguments(const OrchestratorRun& run,
                                                                     const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::unexpected(std::string(pdf_arguments_not_object_text));
  auto out = arguments;
  auto sources = out.find("sources");
  if (sources == out.end() || !sources->is_array() || sources->empty()) {
    return std::unexpected(std::string(pdf_merge_needs_source_text));
  }
  // Each source is rewritten in place inside the copy. The first one that fails ends the merge,
  // and the partly resolved copy is dropped.
  for (auto& source : *sources) {
    if (!source.is_object()) return std::unexpected(std::string(pdf_merge_source_not_object_text));
    if (auto resolved = resolve_path_member(run, source); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  return out;
}

}  // namespace morvane::orchestrator

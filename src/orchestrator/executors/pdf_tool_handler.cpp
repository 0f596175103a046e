/*
 * Runs one PDF tool call and shapes its result into a tool record. The handler first resolves the
 * document references, then looks the tool id up in a write table and a read table. A read is
 * hashed into an identity and may be answered from the journal instead of the engine; a write
 * produces new bytes that are stored in the workspace. Two forms of the arguments travel together:
 * the resolved one feeds the engine, the original one goes into the record.
 */
#include "orchestrator/executors/pdf_tool_handler.hpp"

#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "documents/documents.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/policy_path.hpp"
#include "journal/read_reuse.hpp"
#include "orchestrator/executors/pdf_attachment_references.hpp"
#include "tools/document_output.hpp"
#include "tools/tool_result.hpp"
#include "utils/sha256.hpp"
#include "workspace/generated_file.hpp"

namespace morvane::orchestrator {

namespace {

using Grants = std::vector<file_access::TemporaryFileAccessGrant>;
using ReadOperation = std::expected<nlohmann::json, std::string> (*)(const file_access::FileAccessContext&,
                                                                     const Grants&, const nlohmann::json&);

// The summary doubles as the text returned with the outcome and as the fallback for the record
// when the output has none of its own.
struct ReadTool {
  std::string_view id;
  ReadOperation operation;
  std::string_view summary;
};

constexpr ReadTool kReadTools[] = {
    {"internal.pdf.preview", documents::pdf_preview, "Read PDF metadata."},
    {"internal.pdf.read_pages", documents::pdf_read_pages, "Read PDF pages."},
    {"internal.pdf.search_text", documents::search_pdf_text, "Searched PDF text."},
    {"internal.pdf.extract_details", documents::pdf_extract_details, "Extracted PDF page details."},
};

struct WriteTool {
  std::string_view id;
  documents::PdfEdit edit;
};

constexpr WriteTool kWriteTools[] = {
    {"internal.pdf.merge", documents::pdf_merge},
    {"internal.pdf.extract_pages", documents::pdf_extract_pages},
    {"internal.pdf.transform_pages", documents::pdf_transform_pages},
};

constexpr std::string_view kWriteSummary = "Created PDF.";

// Only a boolean false under "ok" counts as failure. A missing member, the string "false" or an
// output that is not an object all count as success.
bool reports_failure(const nlohmann::json& output) {
  const auto ok = output.is_object() ? output.find("ok") : output.end();
  return ok != output.end() && ok->is_boolean() && !ok->get<bool>();
}

// Looks at the top level first, then inside "structuredContent", since the output may carry its
// summary in either place; values that are not strings are passed over.
std::string record_summary(const nlohmann::json& output, std::string_view fallback) {
  if (output.is_object()) {
    if (const auto own = output.find("summary"); own != output.end() && own->is_string()) return *own;
    if (const auto structured = output.find("structuredContent");
        structured != output.end() && structured->is_object()) {
      if (const auto own = structured->find("summary"); own != structured->end() && own->is_string()) return *own;
    }
  }
  return std::string(fallback);
}

// Two summaries leave here: the outcome gets the fixed fallback, the record gets the output's own
// summary when there is one. The call counts as ok unless "isError" is boolean true. The record
// summary must be taken before the output is moved into the record.
tools::BuiltinHandlerOutcome outcome(std::string_view tool_id, std::string_view tool_name, std::string_view effect,
                                     nlohmann::json arguments, nlohmann::json output, std::string_view fallback) {
  const auto is_error = output.find("isError");
  const bool ok = !(is_error != output.end() && is_error->is_boolean() && is_error->get<bool>());
  std::string summary = record_summary(output, fallback);
  return {std::string(fallback), tools::internal_tool_record(tool_id, tool_name, effect, std::move(arguments), ok,
                                                             std::move(summary), std::move(output))};
}

// The pointer leads into the given output and is valid only while that object lives unchanged.
// Null means neither place holds a "document".
const nlohmann::json* output_document(const nlohmann::json& output) {
  if (!output.is_object()) return nullptr;
  if (const auto own = output.find("document"); own != output.end()) return &*own;
  if (const auto structured = output.find("structuredContent"); structured != output.end() && structured->is_object()) {
    if (const auto own = structured->find("document"); own != structured->end()) return &*own;
  }
  return nullptr;
}

// Builds the identity of the read, asks the journal for an earlier answer, and runs the tool only
// when there is none. The file is therefore authorized and hashed even when the answer is reused.
tools::BuiltinHandlerResult read_pdf(OrchestratorRun& run, const ReadTool& tool, std::string_view tool_name,
                                     nlohmann::json arguments, nlohmann::json normalized) {
  const auto& context = *run.file_access_context;
  const Grants& grants = run.session_state.temporary_file_access_grants;
  const auto path = documents::trimmed_text_argument(normalized, "path");
  if (!path) return std::unexpected(fmt::format(fmt::runtime(pdf_argument_required_text), "path"));
  nlohmann::json identity;
  {
    // The authorization lives only in this block, while its path and pins are used to hash the
    // file; just the identity outlives it. The operation below gets the context and grants and the
    // normalized path, not this authorization.
    auto authorized = file_access::authorize_local_file_read(context, *path, grants);
    if (!authorized) return std::unexpected(std::move(authorized.error()));
    auto built = pdf_read_identity(normalized, tool.id, authorized->first, authorized->second.pins);
    if (!built) return std::unexpected(std::move(built.error()));
    identity = std::move(*built);
  }
  // The identity holds the digest of the current bytes, so a file changed since the earlier read
  // no longer has the same identity.
  auto earlier = journal::journal_reuse_read(journal_run_of(run), identity);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  nlohmann::json output;
  if (*earlier) {
    // Only the output is moved out; the entry itself must stay, because its sequence number is
    // read at the end.
    output = std::move((*earlier)->output);
  } else {
    auto fresh = tool.operation(context, grants, normalized);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // Read into a local first, because the next line moves the value away.
    const bool failed = reports_failure(*fresh);
    output = tools::tool_result_from_output(std::move(*fresh), failed);
  }
  auto result = outcome(tool.id, tool_name, "read_only", std::move(arguments), std::move(output), tool.summary);
  nlohmann::json& record = result.record;
  const nlohmann::json* document = output_document(record["output"]);
  // The file was hashed before the tool ran and may have changed in between. The identity is
  // attached only when the checksum in the output equals that hash; a missing checksum compares as
  // null and never matches. Without this test the record could tie an answer to bytes it did not
  // come from.
  if (record["ok"] == true && document != nullptr && document->is_object() &&
      document->value("checksumSha256", nlohmann::json(nullptr)) == identity["sha256"]) {
    record["readIdentity"] = std::move(identity);
  }
  if (*earlier) record["reusedFrom"] = (*earlier)->seq;
  return result;
}

// The edit yields either JSON, meaning it stopped without a file, or a created PDF. Only the
// second needs a name and a workspace, so a stopped edit is recorded even in a run without one.
tools::BuiltinHandlerResult write_pdf(OrchestratorRun& run, const WriteTool& tool, std::string_view tool_name,
                                      nlohmann::json arguments, const nlohmann::json& normalized) {
  auto performed = tool.edit(*run.file_access_context, run.session_state.temporary_file_access_grants, normalized);
  if (!performed) return std::unexpected(std::move(performed.error()));
  if (auto* stopped = std::get_if<nlohmann::json>(&*performed)) {
    const bool failed = reports_failure(*stopped);
    return outcome(tool.id, tool_name, "write", std::move(arguments),
                   tools::tool_result_from_output(std::move(*stopped), failed), kWriteSummary);
  }
  auto& created = std::get<documents::CreatedPdf>(*performed);
  // The name comes from the original arguments, with the edit's default name passed along, so the
  // arguments must not be moved before this point.
  auto name = tools::document_output_name(arguments, "outputFileName", created.default_file_name, "pdf");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string logical = tools::resolve_process_current_path(*name, run.process_run_id.has_value());
  if (!run.workspace_access) return std::unexpected(std::string(pdf_output_needs_workspace_text));
  auto stored = workspace::store_generated_file(
      *run.workspace_access, {.conversation_id = run.conversation_id, .process_id = run.process_run_id}, logical,
      created.bytes);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A draft is queued on the session state as a pending attachment; the stored result goes into
  // the output separately.
  if (stored->draft) run.session_state.pending_workspace_attachments.push_back(std::move(*stored->draft));
  // For 3 pages the summary here reads "Created PDF with 3 page(s).", while the outcome's own text
  // stays the fixed one.
  nlohmann::json output = {{"ok", true},
                           {"operation", created.operation},
                           {"pageCount", created.page_count},
                           {"artifact", std::move(stored->result)},
                           {"summary", fmt::format(fmt::runtime(pdf_created_text), created.page_count)}};
  return outcome(tool.id, tool_name, "write", std::move(arguments), tools::tool_result_from_output(std::move(output), false),
                 kWriteSummary);
}

}  // namespace

std::expected<nlohmann::json, std::string> pdf_read_identity(const nlohmann::json& normalized, std::string_view tool_id,
                                                             const std::string& resolved_path,
                                                             const file_access::PinnedPaths& pins) {
  auto bytes = documents::read_pdf_file(resolved_path, &pins);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  nlohmann::json arguments = normalized;
  // The resolved path replaces the given spelling, so two spellings that resolve to one file agree
  // here. All other arguments remain, so a different page choice or an extra "fileRef" makes a
  // different identity.
  arguments["path"] = file_access::strip_verbatim_prefix(std::filesystem::path(resolved_path));
  return nlohmann::json{{"version", "pdf-read-v1"},
                        {"tool", tool_id},
                        {"arguments", std::move(arguments)},
                        {"sha256", sha256_hex(*bytes)}};
}

tools::BuiltinHandlerResult handle_pdf_tool(OrchestratorRun& run, std::string_view tool_id, std::string_view tool_name,
                                            nlohmann::json arguments) {
  if (!run.file_access_context) return std::unexpected(std::string(pdf_tools_unavailable_text));
  const bool merge = tool_id == "internal.pdf.merge";
  // Merge has its own parser because its references sit in each entry of "sources" rather than at
  // the top level. Both leave the arguments untouched for the record. Parsing comes before the id
  // lookup, so bad arguments are reported ahead of an unknown tool id.
  auto normalized = merge ? parse_pdf_merge_arguments(run, arguments) : parse_pdf_tool_arguments(run, arguments);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  for (const auto& tool : kWriteTools) {
    if (tool.id == tool_id) return write_pdf(run, tool, tool_name, std::move(arguments), *normalized);
  }
  for (const auto& tool : kReadTools) {
    if (tool.id == tool_id) return read_pdf(run, tool, tool_name, std::move(arguments), std::move(*normalized));
  }
  return std::unexpected(fmt::format(fmt::runtime(tools::internal_tool_not_implemented), tool_name, tool_id));
}

}  // namespace morvane::orchestrator

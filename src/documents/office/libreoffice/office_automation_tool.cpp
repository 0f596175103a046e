/*
 * Carries one Word or Excel tool call from its arguments to a tool record. The source is resolved
 * and authorized, the operation is run, and its JSON output is then enriched step by step: a QA
 * PDF becomes rendered pages, and a produced file is validated, read and stored as an artifact.
 * The temporary paths are removed from the output as their results replace them. A failure at any
 * of these steps returns its message at once, so a later step can rely on the earlier ones.
 */
#include "documents/office/libreoffice/office_automation_tool.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "documents/office/libreoffice/office_automation_texts.hpp"
#include "documents/office/libreoffice/office_runner.hpp"
#include "documents/pdf/pdf_pages.hpp"
#include "file_access/local_files/descriptor_chunks.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/pinned_open.hpp"
#include "tools/document_output.hpp"
#include "workspace/generated_file.hpp"

namespace morvane::documents {

namespace {

// 100 MiB (100 * 1024 * 1024).
constexpr std::size_t kMaxArtifactBytes = 104'857'600;

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// The text after the last "." of the file name; none for no dot or only a leading one.
std::string extension_of(const std::string& path) {
  const auto name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Authorizes the path first and then opens it through the pins that authorization returned, so
// authorized has to stay alive until the file is open.
std::expected<std::string, std::string> read_output(const OfficeToolRun& run, const std::string& path) {
  static const std::vector<file_access::TemporaryFileAccessGrant> no_grants;
  auto authorized = file_access::authorize_local_file_read(*run.file_access, path,
                                                           run.grants != nullptr ? *run.grants : no_grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  auto fd = file_access::open_pinned_file_read(authorized->second.pins, authorized->first);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Asks for one byte past the bound, so that a larger file does not come back looking as if it
  // fitted exactly.
  auto bytes = file_access::read_descriptor_prefix(*fd, kMaxArtifactBytes + 1);
  ::close(*fd);
  return bytes;
}

}  // namespace

// The tool id decides everything: its prefix picks Word, with any other id taken as Excel, and its
// suffix tells create and apply_operations, which write, from the tools that only read.
tools::BuiltinHandlerResult office_automation_path(const OfficeToolRun& run, std::string_view tool_id,
                                                   std::string_view tool_name, const nlohmann::json& arguments) {
  if (run.file_access == nullptr) return std::unexpected(std::string(kOfficeNeedsFileAccess));
  static const std::vector<file_access::TemporaryFileAccessGrant> no_grants;
  const auto& grants = run.grants != nullptr ? *run.grants : no_grants;
  const bool word = tool_id.starts_with("internal.word.");
  const std::string application = word ? "word" : "excel";
  const bool create = tool_id.ends_with(".create");
  const bool apply = tool_id.ends_with(".apply_operations");
  const bool write = create || apply;

  nlohmann::json resolved = arguments;
  // A create call has no source to look up and uses its arguments as they are. For the others a
  // resolver, when set, may replace them, so later steps must take the source path from resolved
  // and not from arguments.
  if (!create) {
    auto parsed = run.resolve_reference ? run.resolve_reference(arguments) : nlohmann::json(arguments);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    resolved = std::move(*parsed);
  }
  // Authorizing here refuses a forbidden path before anything is started, and the authorization is
  // held while the checksum is verified. Writing tools ask for the write tier on this path, even
  // though their result is stored as a separate artifact.
  std::optional<file_access::LocalPathAuthorization> source;
  if (resolved.is_object()) {
    if (auto path = resolved.find("path"); path != resolved.end() && path->is_string()) {
      auto authorized = file_access::authorize_local_paths(
          *run.file_access,
          {{path->get<std::string>(), write ? file_access::FileAccessTier::Write : file_access::FileAccessTier::Read}},
          grants);
      if (!authorized) return std::unexpected(std::move(authorized.error()));
      source.emplace(std::move(*authorized));
    }
  }
  // Only apply_operations builds on the content of an existing file, so only it has to prove that
  // the file is still the expected one.
  if (apply && run.verify_source_checksum) {
    if (auto verified = run.verify_source_checksum(resolved); !verified) return std::unexpected(verified.error());
  }
  // The source's pins and policy lock are the runner's to take again.
  source.reset();
  auto ran = run_office_com_operation(*run.file_access, grants, application, tool_id, resolved, run.cancel);
  if (!ran) return std::unexpected(std::move(ran.error()));
  nlohmann::json output = std::move(ran->value);

  if (output.is_object()) {
    if (auto qa = output.find("qaPdfPath"); qa != output.end() && qa->is_string()) {
      const std::string qa_path = qa->get<std::string>();
      const bool high = run.document_settings != nullptr && run.document_settings->render_quality == "high";
      const nlohmann::json qa_arguments = {
          {"path", qa_path}, {"offsetPages", 0}, {"limitPages", 5}, {"imageMaxDim", high ? 2000 : 1200}};
      // The PDF is read under a grant made for this one file at the read tier, not under the
      // caller's grants.
      const std::vector<file_access::TemporaryFileAccessGrant> qa_grant = {
          {.path = qa_path, .kind = "file", .tier = file_access::FileAccessTier::Read}};
      auto pages = pdf_extract_details(*run.file_access, qa_grant, qa_arguments);
      if (!pages) return std::unexpected(std::move(pages.error()));
      // The pages take the place of the PDF's path, which would be of no use to the caller. At
      // most five pages are asked for; a next offset in the result is what later sets
      // requiresFollowUp.
      output["visualQa"] = std::move(*pages);
      output.erase("qaPdfPath");
    }
    if (auto produced = output.find("outputPath"); produced != output.end() && produced->is_string()) {
      const std::string output_path = produced->get<std::string>();
      if (write) {
        // A written file goes through a second operation, which checks it before it is read and
        // stored; if that fails, no artifact is made. Files produced by reading tools, such as a
        // rendered PDF, skip this.
        auto validated = run_office_com_operation(*run.file_access, grants, application,
                                                  word ? "internal.word.validate" : "internal.excel.validate",
                                                  nlohmann::json{{"path", output_path}}, run.cancel);
        if (!validated) return std::unexpected(std::move(validated.error()));
        output["semanticValidation"] = std::move(validated->value);
      }
      auto bytes = read_output(run, output_path);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      std::string extension = extension_of(output_path);
      if (extension.empty()) extension = word ? "docx" : "xlsx";
      const std::string default_name =
          extension == "pdf" ? "office-render.pdf" : (word ? "document.docx" : "workbook.xlsx");
      // The name comes from the caller's own arguments, with the default matched to the kind of
      // file: a Word call that produced a PDF falls back to office-render.pdf, one without an
      // extension to document.docx.
      auto name = tools::document_output_name(arguments, "outputFileName", default_name, extension);
      if (!name) return std::unexpected(std::move(name.error()));
      const std::string logical =
          tools::resolve_process_current_path(*name, run.workspace_ids.process_id.has_value());
      // Checked only here because a call that produces no file works without a workspace.
      if (run.workspace == nullptr) return std::unexpected(std::string(kOfficeNeedsWorkspace));
      auto stored = workspace::store_generated_file(*run.workspace, run.workspace_ids, logical, *bytes);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (stored->draft && run.pending_attachments != nullptr) {
        run.pending_attachments->push_back(std::move(*stored->draft));
      }
      output["artifact"] = std::move(stored->result);
      output.erase("outputPath");
      // Reports a change of format by comparing extensions without regard to case: report.DOC
      // edited into a docx is listed as doc to docx, while Report.DOCX gives no entry.
      if (apply && resolved.is_object()) {
        if (auto path = resolved.find("path"); path != resolved.end() && path->is_string()) {
          const std::string source_format = ascii_lower(extension_of(path->get<std::string>()));
          const std::string output_format = word ? "docx" : "xlsx";
          if (source_format != output_format) {
            output["conversion"] = {{"sourceFormat", source_format},
                                    {"outputFormat", output_format},
                                    {"conversionPerformed", true},
                                    {"warnings", nlohmann::json::array()}};
          }
        }
      }
    }
  }
  // Has to be worked out before output is moved into the record below. The contains test comes
  // first because at throws for a missing path; a null offset means that no pages are left.
  const bool follow_up =
      output.is_object() &&
      output.contains(nlohmann::json::json_pointer("/visualQa/structuredContent/nextOffsetPages")) &&
      !output.at(nlohmann::json::json_pointer("/visualQa/structuredContent/nextOffsetPages")).is_null();
  const std::string summary(write ? kOfficeArtifactCreated : kOfficeInspected);
  // Records the arguments as the caller gave them, not the resolved ones.
  auto record =
      tools::internal_tool_record(tool_id, tool_name, write ? "write" : "read_only", arguments, true, summary, std::move(output));
  record["requiresFollowUp"] = follow_up;
  return tools::BuiltinHandlerOutcome{summary, std::move(record)};
}

}  // namespace morvane::documents

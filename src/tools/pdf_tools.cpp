/*
 * Builds the descriptors of the PDF tools: an id, a description for the model and an input schema
 * each; no PDF is opened here. A schema starts as a plain object of properties that the local
 * helpers extend, and object_schema then wraps it together with the names that are required. Tools
 * that only read go through read_only_tool_definition, those that produce a new PDF through
 * write_tool_definition.
 */
#include "tools/pdf_tools.hpp"

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

constexpr std::string_view stored_pdf_reference = "morvane-file:// attachment reference for a stored PDF.";

// Adds three alternative ways to name one source PDF. The tools below list none of them as
// required, since a caller picks whichever fits. The argument is taken by value and returned, so
// helpers can be nested; it must be a JSON object, and an existing key of the same name is
// overwritten.
nlohmann::json with_source(nlohmann::json properties) {
  properties["path"] = typed_property("string", "Approved local PDF file path or morvane-file:// attachment reference.");
  properties["fileRef"] = typed_property("string", stored_pdf_reference);
  properties["referenceUrl"] = typed_property("string", stored_pdf_reference);
  return properties;
}

// Both output names are optional. Every tool that writes a PDF adds them at the top level of its
// schema.
nlohmann::json with_output(nlohmann::json properties) {
  properties["outputPath"] = typed_property(
      "string", "Optional managed workspace path, including folders. Defaults to a unique PDF in the active workspace.");
  properties["outputFileName"] = typed_property("string", "Legacy output basename. Prefer outputPath.");
  return properties;
}

// The offset starts at 0 and has no upper bound in the schema, because the page count is not known
// here. The limit runs from 1 to limit_max; keep limit_default within that range, as nothing here
// checks it.
nlohmann::json with_page_window(nlohmann::json properties, std::int64_t limit_max, std::int64_t limit_default) {
  properties["offsetPages"] = integer_property(0, std::nullopt, 0);
  properties["limitPages"] = integer_property(1, limit_max, limit_default);
  return properties;
}

}  // namespace

std::vector<ToolDescriptor> define_pdf_tools() {
  std::vector<ToolDescriptor> tools;
  tools.push_back(read_only_tool_definition(
      "internal.pdf.preview",
      "Read PDF metadata and compact per-page signals without rendering page images. The pageTable response is CSV "
      "to avoid repeated JSON keys. Accepts a local PDF path or an morvane-file:// attachment reference via path, "
      "fileRef, or referenceUrl. If local file access is not already granted, the app will ask the user before "
      "running this tool.",
      object_schema(with_source(nlohmann::json::object()))));
  // Maximum and default are both 20, so a call that leaves limitPages out asks for the largest
  // window. The tool's description repeats the figure 20 and has to change with it.
  nlohmann::json read_pages = with_page_window(with_source(nlohmann::json::object()), 20, 20);
  read_pages["includeThumbnails"] =
      boolean_property(false,
                       "Render small page thumbnails only when visual layout is needed. Leave false for text PDFs.");
  // The default equals the maximum, so a caller can only make thumbnails smaller, down to 32.
  read_pages["thumbnailMaxDim"] = integer_property(32, 256, 256);
  tools.push_back(read_only_tool_definition(
      "internal.pdf.read_pages",
      "Read up to 20 PDF pages from an offset. Text-only by default to keep model input small; set "
      "includeThumbnails only when visual layout is required. Accepts a local PDF path or an morvane-file:// "
      "attachment reference via path, fileRef, or referenceUrl. If local file access is not already granted, the "
      "app will ask the user before running this tool.",
      object_schema(std::move(read_pages))));
  // This window is much tighter than that of read_pages, at most 5 pages and 1 by default, because
  // each page can come back as a full-page image.
  nlohmann::json details = with_page_window(with_source(nlohmann::json::object()), 5, 1);
  details["imageMaxDim"] = integer_property(256, 2400, 768);
  tools.push_back(read_only_tool_definition(
      "internal.pdf.extract_details",
      "Extract visual detail for PDF pages. Returns MCP tool content with bounded text and in-memory full-page PNG "
      "images when rendering is available; it does not save image files. Use only for drawings, figures, "
      "signatures, image-only tables, and scanned pages. Accepts an approved local PDF path or an morvane-file:// "
      "attachment reference via path, fileRef, or referenceUrl.",
      object_schema(std::move(details))));
  // Only query is required. An omitted maxResults stands for 50, and values from 1 to 200 are
  // accepted.
  nlohmann::json search = with_source(nlohmann::json::object());
  search["query"] = typed_property("string");
  search["caseSensitive"] = boolean_property(false);
  search["maxResults"] = integer_property(1, 200, 50);
  tools.push_back(read_only_tool_definition(
      "internal.pdf.search_text",
      "Search extracted PDF text and return page-numbered snippets for targeted follow-up reads. Accepts an approved "
      "local PDF path or an morvane-file:// attachment reference via path, fileRef, or referenceUrl.",
      object_schema(std::move(search), {"query"})));

  // The helpers nest: the source properties go in first, then the output ones, then pages, which
  // is required. A selection such as 1,3,7-9 names five pages: 1, 3, 7, 8 and 9.
  nlohmann::json extract = with_output(with_source(nlohmann::json::object()));
  extract["pages"] = typed_property("string", "1-based page selection, e.g. 1,3,7-9.");
  tools.push_back(write_tool_definition(
      "internal.pdf.extract_pages",
      "Create a new PDF from selected pages of one approved source PDF. Accepts an approved local PDF path or an "
      "morvane-file:// attachment reference via path, fileRef, or referenceUrl.",
      object_schema(std::move(extract), {"pages"})));
  // For a merge the source properties belong to each array item instead of the top level, so every
  // source carries its own reference and its own page selection. An item has no required names, so
  // pages may be left out of it.
  nlohmann::json source_item = with_source(nlohmann::json::object());
  source_item["pages"] = typed_property("string");
  nlohmann::json merge = with_output(nlohmann::json::object());
  // Each inner brace pair starts with a string, so nlohmann::json reads the list as an object with
  // the members type and items, not as an array.
  merge["sources"] = {{"type", "array"}, {"items", object_schema(std::move(source_item))}};
  tools.push_back(write_tool_definition(
      "internal.pdf.merge",
      "Merge selected pages from multiple approved source PDFs into a new PDF. Each source accepts an approved local "
      "PDF path or an morvane-file:// attachment reference via path, fileRef, or referenceUrl.",
      object_schema(std::move(merge), {"sources"})));
  // The four page operations are separate optional properties, and the schema lets a call give any
  // subset of them. Three are strings; rotatePages alone is an object.
  nlohmann::json transform = with_output(with_source(nlohmann::json::object()));
  for (const char* name : {"keepPages", "removePages", "reorderPages"}) transform[name] = typed_property("string");
  transform["rotatePages"] = typed_property("object");
  tools.push_back(write_tool_definition(
      "internal.pdf.transform_pages",
      "Create a transformed copy of an approved PDF by keeping, removing, rotating, or reordering pages. Accepts an "
      "approved local PDF path or an morvane-file:// attachment reference via path, fileRef, or referenceUrl.",
      object_schema(std::move(transform))));
  return tools;
}

}  // namespace morvane::tools

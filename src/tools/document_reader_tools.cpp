/*
 * Builds the descriptors under which the Office-free readers and the image reader are offered; no
 * file is opened here. The document, spreadsheet and presentation families pass through one
 * helper, which lays a tool's own properties over the shared file-reference properties. The image
 * reader builds its schema directly, since it takes a list of paths in place of one file
 * reference. The functions share no state and return fresh vectors, so their call order does not
 * matter.
 */
#include "tools/document_reader_tools.hpp"

#include <nlohmann/json.hpp>

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

// Shared by the three search tools so that their options and limits stay equal. Nothing here marks
// "query" as required; the callers do that through their own required list.
nlohmann::json reader_search_properties() {
  // nlohmann turns a braced list into an object only if each element is a pair that starts with a
  // string. One malformed pair would make the whole an array, which basic_reader_tool_definition
  // then drops without an error.
  return {{"query", typed_property("string")},
          {"caseSensitive", boolean_property(false)},
          {"maxResults", integer_property(1, 200, 50)}};
}

}  // namespace

ToolDescriptor basic_reader_tool_definition(std::string id, std::string description,
                                            const nlohmann::json& own_properties,
                                            const std::vector<std::string>& required) {
  // The shared properties have to come first: update overwrites equal keys, so a tool can replace
  // a file-reference property by giving its own under the same name.
  nlohmann::json properties = file_reference_properties();
  // update throws on an argument that is not an object, so the test also keeps a null value from
  // ending the build with an exception.
  if (own_properties.is_object()) properties.update(own_properties);
  return read_only_tool_definition(std::move(id), std::move(description),
                                   object_schema_listing_required(std::move(properties), required));
}

std::vector<ToolDescriptor> document_basic_tool_definitions() {
  std::vector<ToolDescriptor> tools;
  // An empty object and an empty required list leave the schema with the file-reference properties
  // alone.
  tools.push_back(basic_reader_tool_definition("internal.document_basic.inspect",
                                               "Inspect a DOC or DOCX without Microsoft Office.",
                                               nlohmann::json::object(), {}));
  // The offset has no upper bound because the length of a document is not known when the schema is
  // built. A caller reads long text in windows: 250000 characters with a limit of 100000 take the
  // offsets 0, 100000 and 200000.
  tools.push_back(basic_reader_tool_definition(
      "internal.document_basic.extract", "Extract bounded document text without Microsoft Office.",
      {{"offsetCharacters", integer_property(0, std::nullopt, 0)},
       {"limitCharacters", integer_property(1, 2000000, 100000)}},
      {}));
  tools.push_back(basic_reader_tool_definition("internal.document_basic.search",
                                               "Search a DOC or DOCX without Microsoft Office.",
                                               reader_search_properties(), {"query"}));
  return tools;
}

std::vector<ToolDescriptor> spreadsheet_basic_tool_definitions() {
  std::vector<ToolDescriptor> tools;
  tools.push_back(basic_reader_tool_definition("internal.spreadsheet_basic.inspect",
                                               "Inspect spreadsheet metadata without Microsoft Office.",
                                               nlohmann::json::object(), {}));
  // Only "range" is listed as required on top of the shared schema. The equal minLength and
  // maxLength make "delimiter" exactly one character, so an empty string does not fit the schema.
  tools.push_back(basic_reader_tool_definition(
      "internal.spreadsheet_basic.read_range", "Read a bounded A1 spreadsheet range without Microsoft Office.",
      {{"sheet", typed_property("string")},
       {"range", typed_property("string")},
       {"delimiter", {{"type", "string"}, {"minLength", 1}, {"maxLength", 1}}},
       {"encoding", typed_property("string")}},
      {"range"}));
  tools.push_back(basic_reader_tool_definition("internal.spreadsheet_basic.search",
                                               "Search spreadsheet cells without Microsoft Office.",
                                               reader_search_properties(), {"query"}));
  return tools;
}

std::vector<ToolDescriptor> presentation_basic_tool_definitions() {
  std::vector<ToolDescriptor> tools;
  tools.push_back(basic_reader_tool_definition("internal.presentation_basic.inspect",
                                               "Inspect a PPT or PPTX without Microsoft Office.",
                                               nlohmann::json::object(), {}));
  // The same windowing as for document text, but counted in slides: 45 slides with a limit of 20
  // take the offsets 0, 20 and 40.
  tools.push_back(basic_reader_tool_definition(
      "internal.presentation_basic.read_slides", "Read bounded presentation slides without Microsoft Office.",
      {{"offsetSlides", integer_property(0, std::nullopt, 0)}, {"limitSlides", integer_property(1, 50, 20)}}, {}));
  tools.push_back(basic_reader_tool_definition("internal.presentation_basic.search",
                                               "Search a PPT or PPTX without Microsoft Office.",
                                               reader_search_properties(), {"query"}));
  return tools;
}

std::vector<ToolDescriptor> images_read_tool_definition() {
  // The bounds 1 and 5 are repeated as prose in the tool description below, so both places have to
  // change together.
  nlohmann::json paths = {{"type", "array"},
                          {"minItems", 1},
                          {"maxItems", 5},
                          {"items", typed_property("string", "Approved local image file path.")},
                          {"description",
                           "Local image file paths to read. Each absolute OS path requires local file access "
                           "approval."}};
  // The braces give a vector of one descriptor, so this reader has the same return type as the
  // families above.
  return {read_only_tool_definition(
      "internal.images.read",
      "Read 1 to 5 approved local image files for visual analysis. Supports PNG, JPEG, WebP, and GIF. Returns MCP "
      "image content so the model can inspect the pictures on the next turn. If local file access is not already "
      "granted, the app will ask the user before running this tool.",
      object_schema_listing_required({{"paths", std::move(paths)}}, {"paths"}))};
}

}  // namespace morvane::tools

/*
 * Builds the descriptors for the tools that work through Microsoft Word and Excel. All of them go
 * through office_com_tool_definition and from there through exclusive_tool_definition, the
 * read-only ones included. Small helpers supply the search, render, output and edit properties, so
 * the two families accept the same arguments for the same kind of work. Nothing here starts Office
 * or opens a file.
 */
#include "tools/office_tools.hpp"

#include <nlohmann/json.hpp>

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

// Narrower than the search of the Office-free readers: it offers no "caseSensitive" option.
nlohmann::json office_search_properties() {
  return {{"query", typed_property("string")}, {"maxResults", integer_property(1, 200, 50)}};
}

nlohmann::json office_render_properties() {
  return {{"outputPath", typed_property("string", "Optional managed workspace path, including folders.")}};
}

// Takes the properties by value, so the caller's object is left alone. The argument must be an
// object or null, as indexing an array by key throws; keys of the same names are overwritten.
nlohmann::json office_output_properties(nlohmann::json properties) {
  properties["outputPath"] = typed_property("string");
  properties["outputFileName"] = typed_property("string", "Legacy output basename. Prefer outputPath.");
  return properties;
}

// The schema asks only that each item be an object, and it sets no minimum, so an empty list fits
// too. The content of an operation is not described to the model here.
nlohmann::json office_operations_property() { return {{"type", "array"}, {"items", {{"type", "object"}}}}; }

// Yields four properties: "expectedSha256", "operations", "outputPath" and "outputFileName". The
// callers list the first two as required, which leaves the output name optional.
nlohmann::json office_apply_properties() {
  return office_output_properties(
      {{"expectedSha256", typed_property("string")}, {"operations", office_operations_property()}});
}

}  // namespace

ToolDescriptor office_com_tool_definition(std::string id, std::string description, std::string effect,
                                          const nlohmann::json& own_properties,
                                          const std::vector<std::string>& required) {
  // The end of the id decides the base: "internal.word.create" starts empty because there is no
  // source file to refer to, while "internal.word.inspect" gets the file-reference properties. A
  // new tool whose id ends in ".create" loses them as well. The id has to be read here, before it
  // is moved into the definition.
  nlohmann::json properties = id.ends_with(".create") ? nlohmann::json::object() : file_reference_properties();
  // Own properties replace shared ones of the same name. A value that is not an object is passed
  // over, because update would throw on it.
  if (own_properties.is_object()) properties.update(own_properties);
  return exclusive_tool_definition(std::move(id), std::move(description), std::move(effect),
                                   object_schema_listing_required(std::move(properties), required));
}

std::vector<ToolDescriptor> word_tool_definitions() {
  const nlohmann::json none = nlohmann::json::object();
  std::vector<ToolDescriptor> tools;
  tools.push_back(office_com_tool_definition("internal.word.inspect",
                                             "Inspect a Word file through an isolated Microsoft Word instance.",
                                             "read_only", none, {}));
  tools.push_back(office_com_tool_definition("internal.word.search", "Search Word text through Microsoft Word.",
                                             "read_only", office_search_properties(), {"query"}));
  tools.push_back(office_com_tool_definition("internal.word.render", "Export a Word file to PDF for visual review.",
                                             "read_only", office_render_properties(), {}));
  // "content" is optional and the required list is empty, so a call with no arguments fits the
  // schema.
  tools.push_back(office_com_tool_definition("internal.word.create", "Create a new DOCX through Microsoft Word.",
                                             "write", office_output_properties({{"content", typed_property("string")}}),
                                             {}));
  // Requiring the checksum means that no edit call fits the schema without stating which content
  // of the source it was planned for.
  tools.push_back(office_com_tool_definition("internal.word.apply_operations",
                                             "Apply checksum-guarded Word operations and create a new DOCX.", "write",
                                             office_apply_properties(), {"expectedSha256", "operations"}));
  tools.push_back(office_com_tool_definition("internal.word.validate", "Reopen and semantically validate a Word file.",
                                             "read_only", none, {}));
  return tools;
}

std::vector<ToolDescriptor> excel_tool_definitions() {
  const nlohmann::json none = nlohmann::json::object();
  std::vector<ToolDescriptor> tools;
  tools.push_back(office_com_tool_definition("internal.excel.inspect",
                                             "Inspect a workbook through an isolated Microsoft Excel instance.",
                                             "read_only", none, {}));
  // Without "sheet" the call still fits the schema. The delimiter and encoding options of the
  // Office-free range reader are not offered here.
  tools.push_back(office_com_tool_definition(
      "internal.excel.read_range", "Read a bounded Excel range through Microsoft Excel.", "read_only",
      {{"sheet", typed_property("string")}, {"range", typed_property("string")}}, {"range"}));
  tools.push_back(office_com_tool_definition("internal.excel.search", "Search workbook cells through Microsoft Excel.",
                                             "read_only", office_search_properties(), {"query"}));
  tools.push_back(office_com_tool_definition("internal.excel.trace",
                                             "Report formulas, names, and external-link signals through Excel.",
                                             "read_only", none, {}));
  tools.push_back(office_com_tool_definition("internal.excel.render",
                                             "Export an Excel workbook to PDF for visual review.", "read_only",
                                             office_render_properties(), {}));
  // Where Word's create tool takes text as "content", this one takes a list of operations, in the
  // same loose form as apply_operations but without a checksum, as there is no source to compare.
  tools.push_back(office_com_tool_definition("internal.excel.create", "Create a new XLSX through Microsoft Excel.",
                                             "write",
                                             office_output_properties({{"operations", office_operations_property()}}),
                                             {}));
  // Shares its property helper and required list with the Word edit tool, so a change in
  // office_apply_properties alters both.
  tools.push_back(office_com_tool_definition("internal.excel.apply_operations",
                                             "Apply checksum-guarded Excel operations and create a new XLSX.", "write",
                                             office_apply_properties(), {"expectedSha256", "operations"}));
  tools.push_back(office_com_tool_definition("internal.excel.validate",
                                             "Reopen, recalculate, and validate an Excel workbook.", "read_only", none,
                                             {}));
  return tools;
}

}  // namespace morvane::tools

/*
 * Pins the built-in tool definitions down as exact text, so a changed word, bound, key or order in
 * what a tool offers makes a test fail. Schemas are pasted together from string fragments, closed
 * by one helper and compared by another, which also checks the scheduling flags shared by a list.
 * Further tests check that definitions, sources and shared schemas hand out independent copies,
 * and that the builders treat special input as expected. JSON objects dump with sorted keys, so
 * fragments have to be joined in the alphabetical order of their property names.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/archive_tools.hpp"
#include "tools/builtin_definitions.hpp"
#include "tools/builtin_tool_sources.hpp"
#include "tools/delegation_tools.hpp"
#include "tools/document_reader_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/office_tools.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/process_tools.hpp"
#include "tools/spreadsheet_tools.hpp"
#include "tools/tool_descriptor.hpp"
#include "tools/tool_schema.hpp"
#include "tools/trigger_tools.hpp"
#include "tools/workspace_tools.hpp"

namespace morvane::tools::builtin_family_definitions_test {
namespace {

using nlohmann::json;

// Expected values of one tool. There is no field for the name, since it has to equal the id, and
// none for the scheduling flags, which are passed once for a whole list.
struct Definition {
  std::string id;
  std::string effect;
  std::string description;
  std::string schema;  // compact text
};

// Takes the properties without their outer braces and the required list as a complete JSON array.
// For example, R"("query":{"type":"string"})" with R"(["query"])" gives
// {"additionalProperties":false,"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"}.
// Nothing is sorted here, so the caller must already have the properties in name order.
std::string closed_schema(const std::string& properties, const std::string& required) {
  return R"({"additionalProperties":false,"properties":{)" + properties + R"(},"required":)" + required +
         R"(,"type":"object"})";
}

// One concurrency flag applies to the whole list. A family that mixes shared and exclusive tools
// is therefore split by its test into several calls.
void expect_definitions(const std::vector<ToolDescriptor>& tools, const std::vector<Definition>& expected,
                        bool concurrency_safe) {
  // Stops the helper when the sizes differ, because the loop indexes both lists with the same
  // counter. A fatal failure here leaves just this helper; the calling test goes on.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& d = tools[i];
    const auto& e = expected[i];
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.name, e.id);
    EXPECT_EQ(d.kind, ToolKind::Internal) << e.id;
    EXPECT_EQ(d.effect, e.effect) << e.id;
    EXPECT_EQ(d.description, e.description) << e.id;
    // Comparing dumped text is stricter than comparing values: an integer bound that turned into a
    // floating-point one would dump as 10.0 instead of 10 and fail.
    EXPECT_EQ(d.input_schema.dump(), e.schema) << e.id;
    EXPECT_EQ(d.concurrency_safe, concurrency_safe) << e.id;
    // The two flags are exact opposites for all definitions checked here.
    EXPECT_EQ(d.exclusive, !concurrency_safe) << e.id;
    // A schema can match its text and still be one the normalizer turns down, so acceptance is
    // checked as well.
    EXPECT_TRUE(normalize_tool_schema(d.input_schema)) << e.id;
  }
}

// All five tools change files, so none may run alongside others. Apart from delete_folder they are
// plain writes; apply_patch is defined as a write even though the dispatcher reports a patch that
// deletes a file as destructive.
TEST(WorkspaceToolDefinitions, FiveFolderAndPatchToolsAsWritten) {
  // Shared by rename, move and delete. It is placed after newName and destinationPath but before
  // recursive, following the sorted keys. The required arrays are not sorted and keep the order of
  // the definition, such as ["path","newName"].
  const std::string existing = R"("path":{"description":"Existing workspace folder path.","type":"string"})";
  expect_definitions(
      workspace_tool_definitions(),
      {{"internal.workspace.create_folder", "write",
        "Create a folder in the app workspace or an approved local folder. Relative paths and /threads/current/... "
        "target the current thread workspace; /skills/... targets app skills; absolute OS paths require local file "
        "access approval.",
        closed_schema(R"("createParents":{"default":true,"type":"boolean"},"path":{"description":"Workspace path to )"
                      R"(create, such as reports, /threads/current/reports, /skills/demo, or an absolute local folder )"
                      R"(path.","type":"string"})",
                      R"(["path"])")},
       {"internal.workspace.rename_folder", "write",
        "Rename an existing workspace folder without changing its parent folder.",
        closed_schema(R"("newName":{"description":"New folder name only, not a path.","type":"string"},)" + existing,
                      R"(["path","newName"])")},
       {"internal.workspace.move_folder", "write",
        "Move an existing workspace folder to a new destination path. Existing destinations are refused.",
        closed_schema(
            R"("destinationPath":{"description":"Destination workspace folder path.","type":"string"},)" + existing,
            R"(["path","destinationPath"])")},
       {"internal.workspace.delete_folder", "destructive",
        "Delete an existing workspace folder. Non-empty folders require recursive=true.",
        closed_schema(existing + R"(,"recursive":{"default":false,"type":"boolean"})", R"(["path"])")},
       {"internal.workspace.apply_patch", "write",
        "Apply an atomic Codex-envelope patch to app-managed workspace files or approved absolute local paths. "
        "Supports Add File, Update File with contextual hunks and optional Move to, and Delete File. Relative paths "
        "target the current thread workspace.",
        R"({"additionalProperties":false,"properties":{"patch":{"description":"A patch beginning with *** Begin )"
        R"(Patch and ending with *** End Patch.","type":"string"}},"required":["patch"],"type":"object"})"}},
      false);
}

// Checks the complete serialized form of one descriptor, including the access entry that the
// helper above does not look at, and then that two calls share no schema.
TEST(WorkspaceToolDefinitions, SerializedFormAndIndependentCalls) {
  auto first = workspace_tool_definitions();
  const auto second = workspace_tool_definitions();
  // Index 4 is apply_patch, the last of the five. In the serialized form the kind appears under
  // "type", and the member names turn into camel case.
  EXPECT_EQ(serialize_tool_descriptor(first[4]).dump(),
            R"({"access":{"kind":"file_or_folder","required":true},"concurrencySafe":false,"description":"Apply an )"
            R"(atomic Codex-envelope patch to app-managed workspace files or approved absolute local paths. Supports )"
            R"(Add File, Update File with contextual hunks and optional Move to, and Delete File. Relative paths )"
            R"(target the current thread workspace.","effect":"write","exclusive":true,"id":)"
            R"("internal.workspace.apply_patch","inputSchema":{"additionalProperties":false,"properties":{"patch":)"
            R"({"description":"A patch beginning with *** Begin Patch and ending with *** End Patch.","type":)"
            R"("string"}},"required":["patch"],"type":"object"},"name":"internal.workspace.apply_patch","type":)"
            R"("internal"})");
  // Changes a nested value in the first list. The second list was taken before the change and the
  // third is taken after it, so state shared in either direction would show.
  first[0].input_schema["properties"]["path"]["type"] = "number";
  EXPECT_EQ(second[0].input_schema["properties"]["path"]["type"], "string");
  EXPECT_EQ(workspace_tool_definitions()[0].input_schema["properties"]["path"]["type"], "string");
}

TEST(ProcessToolDefinitions, FiveToolsInOrderWithTheirOwnBoardSchemas) {
  // Not const, because one of the schemas is changed further down.
  auto all = process_tool_definitions();
  ASSERT_EQ(all.size(), 5u);
  const std::string process_id = R"("processId":{"minLength":1,"type":"string"})";
  // Ends in a comma because groupId sorts first and another property follows it in both places
  // where the fragment is used.
  const std::string board = R"("groupId":{"type":["string","null"]},)";
  // Holds two neighbouring properties, snapshot and title, since both tools that save a board need
  // the pair. The snapshot object allows additional properties, unlike the closed schemas around
  // it.
  const std::string snapshot =
      R"("snapshot":{"additionalProperties":true,"properties":{"edges":{"type":"array"},"nodes":{"type":"array"}},)"
      R"("required":["nodes","edges"],"type":"object"},"title":{"minLength":1,"type":"string"})";
  // Searching and reading details may run concurrently; the three writing tools below may not.
  // That is why the list is checked in two parts.
  expect_definitions(
      {all[0], all[1]},
      {{"internal.processes.search", "read_only",
        "Search saved process boards by title, preview, group, version, node labels, node descriptions, steps, and "
        "configured service ids.",
        closed_schema(R"("maxResults":{"default":10,"maximum":50,"minimum":1,"type":"integer"},"words":{"description":)"
                      R"("Search words. Use focused terms, not a full sentence.","items":{"minLength":1,"type":"string"},)"
                      R"("minItems":1,"type":"array"})",
                      R"(["words"])")},
       {"internal.processes.get_details", "read_only",
        "Return the exact board JSON for a process draft or published version, with process metadata and a compact "
        "schema guide for authoring.",
        closed_schema(process_id + R"(,"version":{"description":"Optional published version. Omit to inspect the )"
                                   R"(current draft.","type":"string"})",
                      R"(["processId"])")}},
      true);
  expect_definitions(
      {all[2], all[3], all[4]},
      {{"internal.processes.create", "write",
        "Create a process from a complete ProcessBoardSnapshot JSON, save it as a draft, and publish it immediately.",
        closed_schema(board + snapshot, R"(["title","snapshot"])")},
       {"internal.processes.update", "write",
        "Replace a process draft with a complete ProcessBoardSnapshot JSON and publish it immediately.",
        closed_schema(board + process_id + "," + snapshot, R"(["processId","title","snapshot"])")},
       {"internal.processes.run", "write",
        "Start a detached hidden-thread run of a published process and return the run/thread identifiers.",
        closed_schema(process_id + R"(,"version":{"description":"Optional published process version. Omit to use )"
                                   R"(the current published version.","type":"string"})",
                      R"(["processId"])")}},
      false);
  // The two board schemas are copies of their own.
  all[2].input_schema["properties"]["snapshot"]["type"] = "array";
  // The create tool's snapshot was just changed, so equality with a newly built schema shows that
  // the update tool holds a copy of its own.
  EXPECT_EQ(all[3].input_schema["properties"]["snapshot"], snapshot_input_schema());
  EXPECT_TRUE(is_process_tool_id("internal.processes.run"));
  // The prefix without a tool name is not a process tool id, and the capital letter in the next
  // line shows that case counts.
  EXPECT_FALSE(is_process_tool_id("internal.processes."));
  EXPECT_FALSE(is_process_tool_id("internal.Processes.run"));
}

// Create and update offer the same properties and differ in what they require: create needs name,
// kind and config, and update also needs triggerId and enabled.
TEST(TriggerToolDefinitions, FourToolsInOrderWithOneSaveSchemaForCreateAndUpdate) {
  const std::string text = R"({"minLength":1,"type":"string"})";
  // One entry of the bindings array, closed like a top-level schema. Only the process id is
  // required; the policy and the enabled flag have defaults.
  const std::string binding =
      closed_schema(R"("concurrencyPolicy":{"default":"queue","enum":["queue","skip","concurrent"],"type":"string"},)"
                    R"("enabled":{"default":true,"type":"boolean"},"id":{"type":"string"},"processId":)" + text +
                        R"(,"processVersion":{"type":["string","null"]})",
                    R"(["processId"])");
  // The property set shared by create and update. triggerId is therefore also part of the create
  // schema, though it isn't required there.
  const std::string save_properties =
      R"("bindings":{"description":"Optional complete replacement binding set.","items":)" + binding +
      R"(,"type":"array"},"config":{"type":"object"},"enabled":{"default":true,"type":"boolean"},)"
      R"("kind":{"enum":["interval","schedule","event","polling","remote","process_event"],"type":"string"},)"
      R"("name":)" + text + R"(,"triggerId":)" + text;
  const auto all = trigger_tool_definitions();
  ASSERT_EQ(all.size(), 4u);
  expect_definitions(
      {all[0]},
      {{"internal.triggers.search", "read_only",
        "Search process triggers by name, kind, config JSON, status/error, and bound process titles.",
        closed_schema(R"("maxResults":{"default":10,"maximum":50,"minimum":1,"type":"integer"},"words":{"items":)" +
                          text + R"(,"minItems":1,"type":"array"})",
                      R"(["words"])")}},
      true);
  // The backslashes in the payload description are part of the expected text: these are raw
  // strings, and the dump escapes the quotes inside a JSON string.
  expect_definitions(
      {all[1], all[2], all[3]},
      {{"internal.triggers.create", "write", "Create a trigger and optionally bind it to one or more processes.",
        closed_schema(save_properties, R"(["name","kind","config"])")},
       {"internal.triggers.update", "write",
        "Update a trigger. If bindings are supplied, they replace the complete binding set; if omitted, existing "
        "bindings are preserved.",
        closed_schema(save_properties, R"(["triggerId","name","kind","config","enabled"])")},
       {"internal.triggers.run", "write",
        "Test-run a trigger with an optional payload, creating trigger events and starting bound processes "
        "according to binding policies.",
        closed_schema(R"("payload":{"description":"Optional payload. Defaults to {\"test\": true}.","type":"object"},)"
                      R"("triggerId":)" + text,
                      R"(["triggerId"])")}},
      false);
  // Passing true gives the update form, the one that requires triggerId.
  EXPECT_EQ(trigger_tool_schema(true), all[2].input_schema);
  EXPECT_EQ(builtin_tool_sources().triggers().size(), 4u);
}

// Each source's list is built once: every take gives what its definition
// builds fresh, and a run that changes its copy changes no later one's.
TEST(BuiltinToolSources, EachTakeGivesTheDefinitionsAsBuiltFresh) {
  // Serializes whole descriptors, so the comparison also covers flags and access and not just ids
  // and schemas.
  const auto texts = [](const ToolList& tools) {
    std::vector<std::string> out;
    for (const auto& d : tools) out.push_back(serialize_tool_descriptor(d).dump());
    return out;
  };
  // The table below stores references to members of this object, so it has to stay alive until the
  // loop ends.
  const BuiltinToolSources sources = builtin_tool_sources();
  struct Case {
    const char* family;
    const ToolListSource& source;
    // Builds the same list directly, without going through the source, and gives the text to
    // compare with.
    ToolList (*define)();
  };
  // The archive source is missing from the table because builtin_tool_sources() leaves it unset,
  // as the last test checks.
  const Case cases[] = {
      {"document_basic", sources.document_basic, document_basic_tool_definitions},
      {"spreadsheet_basic", sources.spreadsheet_basic, spreadsheet_basic_tool_definitions},
      {"spreadsheet_create", sources.spreadsheet_create, spreadsheet_create_tool_definition},
      {"presentation_basic", sources.presentation_basic, presentation_basic_tool_definitions},
      {"word", sources.word, word_tool_definitions},
      {"excel", sources.excel, excel_tool_definitions},
      {"files", sources.files, define_file_tools},
      {"workspace", sources.workspace, workspace_tool_definitions},
      {"pdf", sources.pdf, define_pdf_tools},
      {"images", sources.images, images_read_tool_definition},
      {"processes", sources.processes, process_tool_definitions},
      {"delegation", sources.delegation, delegation_tool_definitions},
      {"triggers", sources.triggers, trigger_tool_definitions},
  };
  for (const auto& c : cases) {
    // Calling an empty std::function throws, so an unset source has to end the test here with its
    // family name.
    ASSERT_TRUE(c.source) << c.family;
    ToolList first = c.source();
    ASSERT_FALSE(first.empty()) << c.family;
    EXPECT_EQ(texts(first), texts(c.define())) << c.family;
    // Alters a descriptor field, then a nested schema value, then the length of the list. A copy
    // that shared any of these levels with the source would change the next take.
    first.front().description = "changed by a run";
    first.front().input_schema["properties"]["extra"] = {{"type", "string"}};
    first.pop_back();
    EXPECT_EQ(texts(c.source()), texts(c.define())) << c.family;
  }
}

// The bare schema comes back without properties, required or additionalProperties added to it.
// Closing a schema is thus up to whoever calls these builders.
TEST(BuiltinDefinitionBuilders, WriteAndDestructiveTakeTheSchemaAsGiven) {
  const json bare = {{"type", "object"}};
  const auto write = write_tool_definition("x.write", "d", bare);
  const auto destructive = destructive_tool_definition("x.delete", "d", bare);
  EXPECT_EQ(write.input_schema, bare);
  EXPECT_EQ(destructive.input_schema, bare);
  EXPECT_EQ(write.effect, "write");
  EXPECT_EQ(destructive.effect, "destructive");
  // Both builders give an exclusive tool that is not safe to run concurrently; they differ in the
  // effect.
  for (const auto* d : {&write, &destructive}) {
    EXPECT_EQ(d->name, d->id);
    EXPECT_FALSE(d->concurrency_safe);
    EXPECT_TRUE(d->exclusive);
  }
}

// The file-reference properties in the places their names sort to.
const std::string fr_file_ref = R"("fileRef":{"type":"string"})";
const std::string fr_path = R"("path":{"description":"Approved local path or morvane-file:// reference.","type":"string"})";
const std::string fr_reference = R"("referenceUrl":{"type":"string"})";
// The three ways to name a file, used as one block where no other property sorts between them.
// Schemas with properties in between use the single pieces. These strings are initialized from top
// to bottom, so a fragment has to be defined above those built from it.
const std::string file_reference = fr_file_ref + "," + fr_path + "," + fr_reference;
const std::string max_results = R"("maxResults":{"default":50,"maximum":200,"minimum":1,"type":"integer"})";
const std::string query = R"("query":{"type":"string"})";
// maxResults falls between fileRef and path, and query between path and referenceUrl, so the block
// of file references can't be used here. Word and Excel share this text.
const std::string office_search =
    closed_schema(fr_file_ref + "," + max_results + "," + fr_path + "," + query + "," + fr_reference, R"(["query"])");
// The "[]" is the text of an empty required array. A definition without required properties still
// writes the key.
const std::string office_render = closed_schema(
    fr_file_ref + R"(,"outputPath":{"description":"Optional managed workspace path, including folders.","type":"string"},)" +
        fr_path + "," + fr_reference,
    "[]");
// Two properties that are used as a pair by the create and apply tools.
const std::string output_names =
    R"("outputFileName":{"description":"Legacy output basename. Prefer outputPath.","type":"string"},"outputPath":{"type":"string"})";
const std::string operations = R"("operations":{"items":{"type":"object"},"type":"array"})";
// The checksum and the operations are required, while none of the three file references is, so the
// schema alone doesn't make a caller name a file.
const std::string office_apply =
    closed_schema(R"("expectedSha256":{"type":"string"},)" + fr_file_ref + "," + operations + "," + output_names + "," +
                      fr_path + "," + fr_reference,
                  R"(["expectedSha256","operations"])");

// The whole list is expected to be exclusive, including the read-only tools. A read-only effect
// therefore does not imply that a tool may run concurrently.
TEST(OfficeToolDefinitions, WordToolsAsWritten) {
  const std::string plain = closed_schema(file_reference, "[]");
  expect_definitions(
      word_tool_definitions(),
      {{"internal.word.inspect", "read_only", "Inspect a Word file through an isolated Microsoft Word instance.", plain},
       {"internal.word.search", "read_only", "Search Word text through Microsoft Word.", office_search},
       {"internal.word.render", "read_only", "Export a Word file to PDF for visual review.", office_render},
       {"internal.word.create", "write", "Create a new DOCX through Microsoft Word.",
        closed_schema(R"("content":{"type":"string"},)" + output_names, "[]")},
       {"internal.word.apply_operations", "write", "Apply checksum-guarded Word operations and create a new DOCX.",
        office_apply},
       {"internal.word.validate", "read_only", "Reopen and semantically validate a Word file.", plain}},
      false);
}

// Same pattern as the Word tools, with range reading and tracing added. Reading needs a range but
// no sheet, and sheet goes last because it sorts after referenceUrl.
TEST(OfficeToolDefinitions, ExcelToolsAsWritten) {
  const std::string plain = closed_schema(file_reference, "[]");
  expect_definitions(
      excel_tool_definitions(),
      {{"internal.excel.inspect", "read_only", "Inspect a workbook through an isolated Microsoft Excel instance.",
        plain},
       {"internal.excel.read_range", "read_only", "Read a bounded Excel range through Microsoft Excel.",
        closed_schema(fr_file_ref + "," + fr_path + R"(,"range":{"type":"string"},)" + fr_reference +
                          R"(,"sheet":{"type":"string"})",
                      R"(["range"])")},
       {"internal.excel.search", "read_only", "Search workbook cells through Microsoft Excel.", office_search},
       {"internal.excel.trace", "read_only", "Report formulas, names, and external-link signals through Excel.", plain},
       {"internal.excel.render", "read_only", "Export an Excel workbook to PDF for visual review.", office_render},
       {"internal.excel.create", "write", "Create a new XLSX through Microsoft Excel.",
        closed_schema(operations + "," + output_names, "[]")},
       {"internal.excel.apply_operations", "write", "Apply checksum-guarded Excel operations and create a new XLSX.",
        office_apply},
       {"internal.excel.validate", "read_only", "Reopen, recalculate, and validate an Excel workbook.", plain}},
      false);
}

// Looks at the builder behind the Word and Excel definitions on its own, with input that the real
// definitions don't use.
TEST(OfficeToolDefinitions, OwnPropertiesReplaceFileReferencesAndNonObjectsAreIgnored) {
  // The caller's "path" collides with the file-reference property of the same name. The result is
  // just {"type":"integer"}, without the description of the built-in one, so it is replaced and
  // not merged.
  const auto replaced = office_com_tool_definition("internal.word.x", "d", "read_only",
                                                   {{"path", {{"type", "integer"}}}}, {"path"});
  EXPECT_EQ(replaced.input_schema["properties"]["path"].dump(), R"({"type":"integer"})");
  EXPECT_EQ(replaced.input_schema["required"].dump(), R"(["path"])");
  // The properties are given as the array [1] and are dropped without an error. A create id gets
  // no file-reference properties either, so the object ends up empty.
  const auto ignored = office_com_tool_definition("internal.excel.create", "d", "write", json::array({1}), {});
  EXPECT_EQ(ignored.input_schema["properties"].dump(), "{}");
  // File access is listed for the create tool, but as not required.
  EXPECT_EQ(serialize_tool_descriptor(ignored)["access"].dump(), R"({"kind":"file","required":false})");
}

// Unlike the Word and Excel tools, these readers and the image tool are expected to be safe to run
// concurrently.
TEST(DocumentReaderDefinitions, ReadersAndImagesAsWritten) {
  const std::string plain = closed_schema(file_reference, "[]");
  const std::string case_sensitive = R"("caseSensitive":{"default":false,"type":"boolean"})";
  // The Office search with caseSensitive added, which sorts to the front. The document,
  // spreadsheet and presentation readers share it.
  const std::string reader_search = closed_schema(
      case_sensitive + "," + fr_file_ref + "," + max_results + "," + fr_path + "," + query + "," + fr_reference,
      R"(["query"])");
  // The extract tool's limit and offset sort between fileRef and path, so that schema is put
  // together from single pieces.
  expect_definitions(
      document_basic_tool_definitions(),
      {{"internal.document_basic.inspect", "read_only", "Inspect a DOC or DOCX without Microsoft Office.", plain},
       {"internal.document_basic.extract", "read_only", "Extract bounded document text without Microsoft Office.",
        closed_schema(fr_file_ref +
                          R"(,"limitCharacters":{"default":100000,"maximum":2000000,"minimum":1,"type":"integer"},)"
                          R"("offsetCharacters":{"default":0,"minimum":0,"type":"integer"},)" +
                          fr_path + "," + fr_reference,
                      "[]")},
       {"internal.document_basic.search", "read_only", "Search a DOC or DOCX without Microsoft Office.",
        reader_search}},
      true);
  // The delimiter is limited to exactly one character by equal minimum and maximum lengths. As
  // with Excel, the range is required and the sheet is not.
  expect_definitions(
      spreadsheet_basic_tool_definitions(),
      {{"internal.spreadsheet_basic.inspect", "read_only", "Inspect spreadsheet metadata without Microsoft Office.",
        plain},
       {"internal.spreadsheet_basic.read_range", "read_only",
        "Read a bounded A1 spreadsheet range without Microsoft Office.",
        closed_schema(R"("delimiter":{"maxLength":1,"minLength":1,"type":"string"},"encoding":{"type":"string"},)" +
                          fr_file_ref + "," + fr_path + R"(,"range":{"type":"string"},)" + fr_reference +
                          R"(,"sheet":{"type":"string"})",
                      R"(["range"])")},
       {"internal.spreadsheet_basic.search", "read_only", "Search spreadsheet cells without Microsoft Office.",
        reader_search}},
      true);
  expect_definitions(
      presentation_basic_tool_definitions(),
      {{"internal.presentation_basic.inspect", "read_only", "Inspect a PPT or PPTX without Microsoft Office.", plain},
       {"internal.presentation_basic.read_slides", "read_only",
        "Read bounded presentation slides without Microsoft Office.",
        closed_schema(fr_file_ref + R"(,"limitSlides":{"default":20,"maximum":50,"minimum":1,"type":"integer"},)"
                                    R"("offsetSlides":{"default":0,"minimum":0,"type":"integer"},)" +
                          fr_path + "," + fr_reference,
                      "[]")},
       {"internal.presentation_basic.search", "read_only", "Search a PPT or PPTX without Microsoft Office.",
        reader_search}},
      true);
  // The schema is written out in full because it contains no file-reference properties. The array
  // bounds of 1 and 5 match the "1 to 5" in the description and have to be changed together with
  // it.
  expect_definitions(
      images_read_tool_definition(),
      {{"internal.images.read", "read_only",
        "Read 1 to 5 approved local image files for visual analysis. Supports PNG, JPEG, WebP, and GIF. Returns MCP "
        "image content so the model can inspect the pictures on the next turn. If local file access is not already "
        "granted, the app will ask the user before running this tool.",
        R"({"additionalProperties":false,"properties":{"paths":{"description":"Local image file paths to read. )"
        R"(Each absolute OS path requires local file access approval.","items":{"description":"Approved local )"
        R"(image file path.","type":"string"},"maxItems":5,"minItems":1,"type":"array"}},"required":["paths"],)"
        R"("type":"object"})"}},
      true);
}

TEST(SpreadsheetCreateDefinition, WorkbookSchemaAsWritten) {
  // Written in the order the schema is described; compared as compact text,
  // so integer bounds must stay integers.
  const json style = json::parse(R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "font": {"type": "object", "additionalProperties": false, "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 64},
        "size": {"type": "number", "minimum": 8, "maximum": 36},
        "bold": {"type": "boolean"}, "italic": {"type": "boolean"},
        "color": {"type": "string", "pattern": "^#[0-9A-Fa-f]{6}$"}}},
      "backgroundColor": {"type": "string", "pattern": "^#[0-9A-Fa-f]{6}$"},
      "wrapText": {"type": "boolean"},
      "horizontalAlign": {"type": "string", "enum": ["left", "center", "right"]},
      "verticalAlign": {"type": "string", "enum": ["top", "center", "bottom"]}}})");
  // A cell is a plain string, number, boolean or null, or else an object with a kind and a value.
  // Dates and formulas need the object form, with the value given as a string.
  json cell = json::parse(R"({"oneOf": [
    {"type": "string", "maxLength": 32767}, {"type": "number"}, {"type": "boolean"}, {"type": "null"},
    {"type": "object", "additionalProperties": false, "required": ["kind", "value"], "properties": {
      "kind": {"type": "string", "enum": ["date", "datetime", "formula"]}, "value": {"type": "string"}}}]})");
  json column = json::parse(R"({"type": "object", "additionalProperties": false, "required": ["header"],
    "properties": {"header": {"type": "string", "minLength": 1, "maxLength": 1024},
      "width": {"type": "number", "minimum": 5, "maximum": 100},
      "numberFormat": {"type": "string", "minLength": 1, "maxLength": 128}}})");
  // The style is inserted after parsing so that it is written down once; the column and the
  // sheet's headerStyle each get a copy.
  column["properties"]["style"] = style;
  // The columns and the rows are left without their item schemas here; those are filled in below.
  json sheet = json::parse(R"({"type": "object", "additionalProperties": false,
    "required": ["name", "columns", "rows"], "properties": {
      "name": {"type": "string", "minLength": 1, "maxLength": 31},
      "columns": {"type": "array", "minItems": 1, "maxItems": 256},
      "rows": {"type": "array", "maxItems": 20000, "items": {"type": "array", "maxItems": 256}},
      "freezeHeader": {"type": "boolean", "default": true},
      "autoFilter": {"type": "boolean", "default": true}}})");
  sheet["properties"]["columns"]["items"] = column;
  // The first "items" is a row and the second is a cell within it, so rows is an array of arrays
  // of cells.
  sheet["properties"]["rows"]["items"]["items"] = cell;
  sheet["properties"]["headerStyle"] = style;
  json root = json::parse(R"({"type": "object", "additionalProperties": false, "required": ["filename", "sheets"],
    "properties": {
      "filename": {"type": "string", "minLength": 1, "maxLength": 128,
        "description": "Output basename. The .xlsx extension is appended when omitted; paths are not accepted."},
      "outputPath": {"type": "string", "description":
        "Optional managed workspace path, including folders. Overrides filename as the published destination."},
      "sheets": {"type": "array", "minItems": 1, "maxItems": 20}}})");
  root["properties"]["sheets"]["items"] = sheet;

  const auto tools = spreadsheet_create_tool_definition();
  // Dumping the assembled schema sorts its object keys, so the order in the literals above doesn't
  // matter. The order inside arrays such as enum, required and oneOf does matter and has to match
  // the definition.
  expect_definitions(tools,
                     {{"internal.spreadsheet.create", "write",
                       "Create a styled XLSX workbook locally without Microsoft Excel. Supports multiple sheets, typed "
                       "values, explicit safe formulas, dates, number formats, filters, and frozen headers.",
                       root.dump()}},
                     false);
  // Checks the start and the end against literal text as well, independently of the schema parsed
  // and put together above.
  EXPECT_TRUE(tools[0].input_schema.dump().starts_with(
      R"({"additionalProperties":false,"properties":{"filename":{"description":)"));
  EXPECT_TRUE(tools[0].input_schema.dump().ends_with(R"(},"required":["filename","sheets"],"type":"object"})"));

  // Changes one returned style and asks for another. The second has to equal the hand-written
  // style, which proves both its content and that calls don't share an object.
  json first = cell_style_schema();
  first["properties"]["wrapText"]["type"] = "string";
  EXPECT_EQ(cell_style_schema(), style);
}

// The effect is worked out from the id by exact comparison, and the scheduling flags follow from
// the effect.
TEST(ArchiveToolAssembly, OnlyTheListIdReads) {
  struct Case {
    std::string id;
    std::string effect;
  };
  // The last two rows are near misses, one with a longer name and one with a capital letter. Both
  // become writes, so an id that is not recognized falls to the more restrictive side and runs
  // exclusively.
  const std::vector<Case> cases = {{"internal.archives.create", "write"},
                                   {"internal.archives.list", "read_only"},
                                   {"internal.archives.extract", "write"},
                                   {"internal.archives.listing", "write"},
                                   {"internal.Archives.list", "write"}};
  std::vector<ArchiveToolSpec> specs;
  for (const auto& c : cases) {
    // The spec holds just the bare properties and the required names; the assembly adds the closed
    // object around them.
    specs.push_back({c.id, c.id + " tool", {{"path", {{"type", "string"}}}}, {"path"}});
  }
  // Leaves one spec without required names, for the check at the end that the key is then written
  // as an empty array and not left out.
  specs[2].required.clear();
  const auto tools = assemble_archive_tool_definitions(specs);
  ASSERT_EQ(tools.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tools[i].id, cases[i].id);
    EXPECT_EQ(tools[i].name, cases[i].id);
    EXPECT_EQ(tools[i].description, cases[i].id + " tool");
    EXPECT_EQ(tools[i].effect, cases[i].effect) << cases[i].id;
    EXPECT_EQ(tools[i].concurrency_safe, cases[i].effect == "read_only") << cases[i].id;
    EXPECT_EQ(tools[i].exclusive, cases[i].effect == "write") << cases[i].id;
  }
  EXPECT_EQ(tools[1].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(tools[2].input_schema["required"].dump(), "[]");
}

// Takes the sources in a fixed order and checks the first tool of each, which catches a source
// wired to the wrong family.
TEST(BuiltinToolSources, OfferEveryFamilyDefinedHere) {
  const auto sources = builtin_tool_sources();
  std::vector<std::string> first_ids;
  // Pointers to the members avoid copying the sources. The expected ids below follow the same
  // order.
  for (const auto* source : {&sources.files, &sources.workspace, &sources.pdf, &sources.images,
                             &sources.document_basic, &sources.spreadsheet_basic, &sources.spreadsheet_create,
                             &sources.presentation_basic, &sources.word, &sources.excel}) {
    ASSERT_TRUE(*source);
    first_ids.push_back((*source)().front().id);
  }
  EXPECT_EQ(first_ids, (std::vector<std::string>{
                           "internal.files.list_folder", "internal.workspace.create_folder", "internal.pdf.preview",
                           "internal.images.read", "internal.document_basic.inspect",
                           "internal.spreadsheet_basic.inspect", "internal.spreadsheet.create",
                           "internal.presentation_basic.inspect", "internal.word.inspect", "internal.excel.inspect"}));
  // These two are left for the caller to provide. The dispatch test's catalog, for instance, sets
  // the Office probe itself.
  EXPECT_FALSE(sources.archives);
  EXPECT_FALSE(sources.office_application_available);
}

}  // namespace
}  // namespace morvane::tools::builtin_family_definitions_test

/*
 * Pins the definitions of the built-in file and PDF tools: their order, effects, required
 * arguments, limits and access. A shared helper checks what holds for a whole family, and each
 * test then looks at single schemas by position, so adding or moving a tool means updating the
 * indexes too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/file_tools.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/tool_descriptor.hpp"
#include "tools/tool_schema.hpp"

namespace morvane::tools::builtin_definitions_test {
namespace {

using nlohmann::json;

struct Expected {
  std::string id;
  std::string effect;
  std::string required;  // dumped "required", or "" when absent
};

// Compares by position, so the order of the definitions counts. The size check is fatal, which
// keeps `expected[i]` in range within the loop.
void expect_family(const std::vector<ToolDescriptor>& tools, const std::vector<Expected>& expected) {
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& d = tools[i];
    const auto& e = expected[i];
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.name, d.id);
    EXPECT_EQ(d.kind, ToolKind::Internal);
    EXPECT_EQ(d.effect, e.effect) << d.id;
    // The two flags follow from the effect: read_only tools may run beside others and write tools
    // are exclusive. An effect that is neither would need both flags false.
    EXPECT_EQ(d.concurrency_safe, e.effect == "read_only") << d.id;
    EXPECT_EQ(d.exclusive, e.effect == "write") << d.id;
    EXPECT_EQ(d.input_schema["additionalProperties"], false) << d.id;
    // Compared as dumped text, so the order of the required names counts as well.
    EXPECT_EQ(d.input_schema.contains("required") ? d.input_schema["required"].dump() : "", e.required) << d.id;
    EXPECT_TRUE(normalize_tool_schema(d.input_schema)) << d.id;
  }
}

TEST(FileTools, ThreeReadOnlyDefinitions) {
  const auto tools = define_file_tools();
  expect_family(tools, {{"internal.files.list_folder", "read_only", ""},
                        {"internal.files.read_file", "read_only", R"(["path"])"},
                        {"internal.files.search", "read_only", R"(["query"])"}});
  // Object keys are dumped in alphabetical order, so this text does not depend on the order in
  // which the definition sets them.
  EXPECT_EQ(tools[1].input_schema["properties"]["maxRows"].dump(),
            R"({"default":100,"maximum":100,"minimum":1,"type":"integer"})");
  // Search has no access entry at all, while list_folder asks for a folder.
  EXPECT_TRUE(serialize_tool_descriptor(tools[2])["access"].is_null());
  EXPECT_EQ(serialize_tool_descriptor(tools[0])["access"]["kind"], "folder");
}

TEST(PdfTools, FourReadersAndThreeWriters) {
  const auto tools = define_pdf_tools();
  expect_family(tools, {{"internal.pdf.preview", "read_only", ""},
                        {"internal.pdf.read_pages", "read_only", ""},
                        {"internal.pdf.extract_details", "read_only", ""},
                        {"internal.pdf.search_text", "read_only", R"(["query"])"},
                        {"internal.pdf.extract_pages", "write", R"(["pages"])"},
                        {"internal.pdf.merge", "write", R"(["sources"])"},
                        {"internal.pdf.transform_pages", "write", ""}});
  // Positions follow the list above: 1 is read_pages, 2 extract_details, 5 merge and 6
  // transform_pages.
  const auto& read = tools[1].input_schema["properties"];
  EXPECT_EQ(read["limitPages"].dump(), R"({"default":20,"maximum":20,"minimum":1,"type":"integer"})");
  EXPECT_EQ(read["includeThumbnails"]["default"].dump(), "false");
  EXPECT_EQ(tools[2].input_schema["properties"]["limitPages"].dump(),
            R"({"default":1,"maximum":5,"minimum":1,"type":"integer"})");
  EXPECT_EQ(tools[2].input_schema["properties"]["imageMaxDim"]["default"].dump(), "768");
  const auto& merge = tools[5].input_schema;
  // Merge takes its files through `sources` and so has no `path` of its own; an item may leave out
  // any field but may not add unknown ones.
  EXPECT_FALSE(merge["properties"].contains("path"));
  const auto& item = merge["properties"]["sources"]["items"];
  EXPECT_EQ(item["additionalProperties"], false);
  EXPECT_FALSE(item.contains("required"));
  EXPECT_EQ(tools[6].input_schema["properties"]["rotatePages"].dump(), R"({"type":"object"})");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const bool approved = tools[i].description.find("Accepts an approved local PDF path") != std::string::npos ||
                          tools[i].description.find("Each source accepts an approved local PDF path") != std::string::npos;
    // The first two tools, preview and read_pages, must not carry either sentence, and all from
    // extract_details on must carry one. Access is the same for all seven, whatever the
    // description says.
    EXPECT_EQ(approved, i >= 2) << tools[i].id;
    EXPECT_EQ(serialize_tool_descriptor(tools[i])["access"].dump(), R"({"kind":"file","required":true})");
  }
}

}  // namespace
}  // namespace morvane::tools::builtin_definitions_test

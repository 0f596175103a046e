/*
 * Checks reading and writing of the settings section records as JSON: defaults for absent keys,
 * refusals of null, duplicate, unknown or surplus input, and the fixed key order of the output.
 * Reader errors are compared only by how they start, which leaves the position after it open. An
 * endpoint record holds its secret key in memory, but the key must not reach the output. No test
 * here needs a database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings_section_io.hpp"
#include "utils/json/codec.hpp"

namespace morvane::settings {
namespace {

using ::testing::StartsWith;

// Nine of the eleven document tools fields, without braces. `archivesEnabled` and `renderQuality`
// are left out so that tests can show that the first has a default and the second is required.
const std::string kTools =
    R"("basicWordEnabled":true,"basicSpreadsheetEnabled":true,"basicPresentationEnabled":true,)"
    R"("enabledWordFormats":[],"enabledSpreadsheetFormats":["csv"],"enabledPresentationFormats":[],)"
    R"("detailedWordEnabled":false,"detailedExcelEnabled":true,"requireVisualQa":false)";

TEST(SettingsRecords, DocumentToolsReading) {
  // The reader takes `x` as render quality: it checks the type, not which values are allowed.
  auto without_archives = json::from_json_text<DocumentToolSettingsRecord>("{" + kTools + R"(,"renderQuality":"x"})");
  ASSERT_TRUE(without_archives) << without_archives.error();
  EXPECT_TRUE(without_archives->archives_enabled);
  EXPECT_EQ(without_archives->enabled_spreadsheet_formats, std::vector<std::string>{"csv"});
  EXPECT_FALSE(without_archives->require_visual_qa);

  struct Case {
    std::string text;
    std::string error;
  };
  // A bad value is reported where it stands, so the null wins over the keys still missing.
  // `[true]` is read as the positional form and fails for its length, and text after the closing
  // brace is refused even when the object is complete.
  const std::vector<Case> cases = {
      {"{" + kTools + "}", "missing field `renderQuality`"},
      {R"({"basicWordEnabled":null})", "invalid type: null, expected a boolean"},
      {"[true]", "invalid length 1, expected struct DocumentToolSettingsRecord with 11 elements"},
      {"{" + kTools + R"(,"renderQuality":"high"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = json::from_json_text<DocumentToolSettingsRecord>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error(), StartsWith(c.error)) << c.text;
  }
}

TEST(SettingsRecords, ToolPolicyReading) {
  auto empty = json::from_json_text<ToolPolicySettingsRecord>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_tool_policy_settings());
  // Both levels use the positional form here: the outer array holds budget and ids, and the inner
  // one fills only the context size.
  auto positional = json::from_json_text<ToolPolicySettingsRecord>(R"([[200000], ["a"]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->model_budget.context_tokens, 200000u);
  EXPECT_EQ(positional->load_from_start_ids, std::vector<std::string>{"a"});
  auto twice = json::from_json_text<ToolPolicySettingsRecord>(R"({"loadFromStartIds":[],"loadFromStartIds":[]})");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), StartsWith("duplicate field `loadFromStartIds`"));
  auto unknown_budget_key = json::from_json_text<ToolPolicySettingsRecord>(R"({"modelBudget":{"extra":1}})");
  ASSERT_FALSE(unknown_budget_key);
  EXPECT_THAT(unknown_budget_key.error(), StartsWith("unknown field `extra`"));
}

TEST(SettingsRecords, WritersKeepDeclaredOrder) {
  EXPECT_EQ(json::to_json_text(default_document_tool_settings()),
            R"({"archivesEnabled":true,"basicWordEnabled":true,"basicSpreadsheetEnabled":true,)"
            R"("basicPresentationEnabled":true,"enabledWordFormats":["doc","docx"],)"
            R"("enabledSpreadsheetFormats":["xls","xlsx","xlsb","ods","csv","tsv"],)"
            R"("enabledPresentationFormats":["ppt","pptx"],"detailedWordEnabled":true,"detailedExcelEnabled":true,)"
            R"("requireVisualQa":true,"renderQuality":"standard"})");
  ModelEndpointRecord endpoint;
  endpoint.id = "e";
  endpoint.config_json = R"({"maxMediaItems":4})";
  endpoint.api_key = "sk-never-written";
  endpoint.api_key_configured = true;
  const std::string written = json::to_json_text(endpoint);
  // The key must be absent from the whole text, while the flag still tells readers that one is
  // set.
  EXPECT_EQ(written.find("sk-never-written"), std::string::npos);
  // The config is written as a string that holds JSON, hence the escaped quotes, not as a nested
  // object.
  EXPECT_NE(written.find(R"("configJson":"{\"maxMediaItems\":4}")"), std::string::npos) << written;
  // These three keys side by side show that no key field sits between them.
  EXPECT_NE(written.find(R"("locked":false,"apiKeyConfigured":true,"createdAt")"), std::string::npos) << written;
}

TEST(SettingsRecords, SectionInputs) {
  // The tier may come as an object with one key and a null value, and an absent `recursive` means
  // true.
  auto grant = json::from_json_text<FileAccessGrantUpsert>(R"({"path":"/a","tier":{"delete":null}})");
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_TRUE(grant->recursive);
  EXPECT_EQ(grant->tier, file_access::FileAccessTier::Delete);

  // Nine elements are sent, yet the error says 10, so that number can't be taken as the count
  // received.
  auto nine = json::from_json_text<model::ModelEndpointUpsert>(R"(["i","n","openai",null,null,null,null,null,null])");
  ASSERT_FALSE(nine);
  EXPECT_THAT(nine.error(), StartsWith("invalid length 10, expected struct ModelEndpointUpsert with 14 elements"));

  auto models = json::from_json_text<ModelSettingsSectionUpsert>(
      R"({"expectedRevision":3,"modelEndpoints":[{"name":"n","provider":"p","apiKey":null}]})");
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->expected_revision, 3u);
  ASSERT_EQ(models->model_endpoints.size(), 1u);
  ASSERT_TRUE(models->model_endpoints[0].api_key.has_value());
  EXPECT_FALSE(models->model_endpoints[0].api_key->has_value());
}

}  // namespace
}  // namespace morvane::settings

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "app_test_support.hpp"
#include "child_process.hpp"

namespace morvane::app {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::TempFolder;
namespace fs = std::filesystem;

using testing::kBound;
using testing::kProgram;
constexpr const char* kApiKey = "sk-ant-headless-9f3c2a";

// One request and its answer, taken as parsed JSON.
json ask(ChildProcess& child, int id, const std::string& command, const json& args = json::object()) {
  child.write(json({{"id", id}, {"cmd", command}, {"args", args}}).dump() + "\n");
  auto line = child.read_line(kBound);
  EXPECT_TRUE(line.has_value()) << command << ": no answer; " << child.stderr_text();
  if (!line) return json();
  EXPECT_EQ(line->find(kApiKey), std::string::npos) << *line;
  auto answer = json::parse(*line);
  EXPECT_EQ(answer["id"], id) << *line;
  return answer;
}

json budget_policy(std::uint64_t revision, std::uint64_t memory) {
  return {{"input",
           {{"expectedRevision", revision},
            {"toolPolicy",
             {{"modelBudget",
               {{"contextTokens", 12000}, {"outputTokens", 8000}, {"safetyPercent", 5}, {"memoryTokens", memory}}}}}}}};
}

TEST(SettingsHeadlessTest, SettingsCommandsThroughTheProgram) {
  TempFolder home;
  ChildProcess child(kProgram, {"--headless"},
                     {{"XDG_DATA_HOME", home.path().string()},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""},
                      {"MORVANE_TEST_CREDENTIAL_STORE", "memory"}});
  ASSERT_TRUE(child.started());
  const fs::path data = home.path() / "com.morvane.desktop";

  json fresh = ask(child, 1, "get_settings");
  ASSERT_EQ(fresh["ok"], true) << fresh;
  const json& settings = fresh["value"];
  EXPECT_EQ(settings["toolPolicy"]["modelBudget"],
            json({{"contextTokens", 128000}, {"outputTokens", 8000}, {"safetyPercent", 5}, {"memoryTokens", 8000}}));
  EXPECT_EQ(settings["sectionRevisions"],
            json({{"models", 0}, {"fileAccess", 0}, {"toolPolicy", 0}, {"documentTools", 0}}));
  EXPECT_EQ(settings["modelEndpoints"], json::array());
  EXPECT_TRUE(settings["fileAccessPolicyStatus"].is_null());
  ASSERT_EQ(settings["fileAccessGrants"].size(), 1u);
  const json& built_in = settings["fileAccessGrants"][0];
  EXPECT_EQ(built_in["id"], "internal-files");
  EXPECT_EQ(built_in["displayPath"], fs::canonical(data / "files").string());
  EXPECT_EQ(built_in["availability"], "available");
  EXPECT_EQ(built_in["effectiveTier"], "delete");
  EXPECT_TRUE(fs::is_directory(data / "scratch"));

  json crowded = ask(child, 2, "save_tool_policy", budget_policy(0, 3400));
  EXPECT_EQ(crowded["ok"], false);
  EXPECT_EQ(crowded["error"],
            "input.invalid: model budget must leave room for memory, instructions and input after output reserve and "
            "safety margin");
  json fits = ask(child, 3, "save_tool_policy", budget_policy(0, 3399));
  ASSERT_EQ(fits["ok"], true) << fits;
  EXPECT_EQ(fits["value"]["revision"], 1);
  json stale = ask(child, 4, "save_tool_policy", budget_policy(0, 3399));
  EXPECT_EQ(stale["error"],
            "revision.conflict|Settings section 'tool_policy' revision conflict: expected 0, actual 1.");

  json endpoint = {{"name", "Claude"}, {"provider", "anthropic"}, {"model", "claude-x"}, {"apiKey", kApiKey}};
  json models = ask(child, 5, "save_model_settings",
                    {{"input", {{"expectedRevision", 0}, {"modelEndpoints", json::array({endpoint})}}}});
  ASSERT_EQ(models["ok"], true) << models;
  ASSERT_EQ(models["value"]["modelEndpoints"].size(), 1u);
  EXPECT_EQ(models["value"]["modelEndpoints"][0]["apiKeyConfigured"], true);
  EXPECT_EQ(models["value"]["modelEndpoints"][0]["provider"], "anthropic");
  EXPECT_FALSE(models["value"]["modelEndpoints"][0].contains("apiKey"));

  json wrong =
      ask(child, 6, "save_model_settings",
          {{"input",
            {{"expectedRevision", 1}, {"modelEndpoints", json::array({{{"name", "X"}, {"provider", "OpenAI"}}})}}}});
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["error"], "Unsupported model provider 'OpenAI'.");

  json after = ask(child, 7, "get_settings");
  ASSERT_EQ(after["ok"], true) << after;
  EXPECT_EQ(after["value"]["sectionRevisions"],
            json({{"models", 1}, {"fileAccess", 0}, {"toolPolicy", 1}, {"documentTools", 0}}));
  EXPECT_EQ(after["value"]["modelEndpoints"][0]["apiKeyConfigured"], true);

  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
  EXPECT_EQ(child.stderr_text().find(kApiKey), std::string::npos);
  // The key lived in the credential store only: no file of the data folder holds it.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kApiKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace morvane::app

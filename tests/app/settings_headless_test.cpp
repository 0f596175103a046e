#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.hpp"
#include "child_process.hpp"

namespace morvane::app::settings_headless_test {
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

// A headless program without display, with its data under `home` and the
// in-memory credential store.
std::vector<std::pair<std::string, std::string>> headless_env(const TempFolder& home) {
  return {{"XDG_DATA_HOME", home.path().string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"MORVANE_TEST_CREDENTIAL_STORE", "memory"}};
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
  ChildProcess child(kProgram, {"--headless"}, headless_env(home));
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

// Hostile text sent as JSON: a path cut at a NUL would grant another place,
// and a base URL of another scheme or with control characters would be stored.
TEST(SettingsHeadlessTest, UnsafePathsAndEndpointTextsAreRefused) {
  TempFolder home;
  ChildProcess child(kProgram, {"--headless"}, headless_env(home));
  ASSERT_TRUE(child.started());
  const std::string secret_folder = (home.path() / "secret").string();
  fs::create_directories(secret_folder);
  const std::string file = (home.path() / "passwd").string();
  std::ofstream(file) << "x";

  using namespace std::string_literals;
  struct GrantCase {
    std::string path;
    const char* kind;
  };
  const GrantCase grants[] = {
      {"/tmp\0"s + secret_folder, "folder"},
      {file + "\0.txt"s, "file"},
      {home.path().string() + "\n/x", "folder"},
  };
  int id = 1;
  for (const GrantCase& c : grants) {
    json grant = {{"path", c.path}, {"kind", c.kind}, {"tier", "write"}};
    json answer = ask(child, id++, "save_file_access",
                      {{"input", {{"expectedRevision", 0}, {"fileAccessGrants", json::array({grant})}}}});
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"], "Path must be an absolute path without aliases, wildcards or environment variables.");
  }

  struct EndpointCase {
    json base_url;
    json api_version;
    std::string error;
  };
  const EndpointCase endpoints[] = {
      {"file:///etc/passwd", nullptr, "Model endpoint 'Claude' base URL must be an http or https URL."},
      {"https://user:pw@api.example.test", nullptr,
       "Model endpoint 'Claude' base URL must not carry a user name or password."},
      {"https://api.example.test/\r\nX-Injected: 1", nullptr,
       "Model endpoint 'Claude' has a control character in its base URL."},
      {nullptr, "2023-06-01\u0000x"s, "Model endpoint 'Claude' has a control character in its API version."},
  };
  for (const EndpointCase& c : endpoints) {
    json endpoint = {{"name", "Claude"}, {"provider", "anthropic"}, {"model", "claude-x"},
                     {"baseUrl", c.base_url}, {"apiVersion", c.api_version}};
    json answer = ask(child, id++, "save_model_settings",
                      {{"input", {{"expectedRevision", 0}, {"modelEndpoints", json::array({endpoint})}}}});
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"], c.error);
  }

  json after = ask(child, id++, "get_settings");
  ASSERT_EQ(after["ok"], true) << after;
  EXPECT_EQ(after["value"]["fileAccessGrants"].size(), 1u) << after;  // the built-in entry only
  EXPECT_EQ(after["value"]["modelEndpoints"], json::array());
  EXPECT_EQ(after["value"]["sectionRevisions"],
            json({{"models", 0}, {"fileAccess", 0}, {"toolPolicy", 0}, {"documentTools", 0}}));

  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
}

TEST(SettingsHeadlessTest, SavedGrantsKeepTheirIdsWhenPathsMoveBetweenThem) {
  TempFolder home;
  ChildProcess child(kProgram, {"--headless"}, headless_env(home));
  ASSERT_TRUE(child.started());
  const fs::path first = home.path() / "first";
  const fs::path second = home.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto save = [&](int id, std::uint64_t revision, const json& grants) {
    return ask(child, id, "save_file_access",
               {{"input", {{"expectedRevision", revision}, {"fileAccessGrants", grants}}}});
  };
  auto user_grants = [](const json& answer) {
    json out = json::array();
    for (const json& grant : answer["value"]["fileAccessGrants"]) {
      if (grant["id"] != "internal-files") out.push_back({grant["id"], grant["displayPath"]});
    }
    return out;
  };
  const json read = {{"read", nullptr}};

  json stored = save(1, 0, json::array({{{"id", "grant-a"}, {"path", first.string()}, {"tier", read}}}));
  ASSERT_EQ(stored["ok"], true) << stored;
  // The same id on another path moves the grant.
  json moved = save(2, 1, json::array({{{"id", "grant-a"}, {"path", second.string()}, {"tier", read}}}));
  ASSERT_EQ(moved["ok"], true) << moved;
  EXPECT_EQ(user_grants(moved), json::array({{"grant-a", second.string()}}));
  // A new id on a stored path takes the path over, and the answer shows it.
  json taken = save(3, 2, json::array({{{"id", "grant-b"}, {"path", second.string()}, {"tier", read}}}));
  ASSERT_EQ(taken["ok"], true) << taken;
  EXPECT_EQ(user_grants(taken), json::array({{"grant-b", second.string()}}));
  json after = ask(child, 4, "get_settings");
  ASSERT_EQ(after["ok"], true) << after;
  EXPECT_EQ(after["value"]["fileAccessGrants"].size(), 2u);

  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
}

}  // namespace
}  // namespace morvane::app::settings_headless_test

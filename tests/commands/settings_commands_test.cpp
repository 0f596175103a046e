/*
 * These tests drive the settings commands through a real dispatcher and app state, with
 * credentials held in memory. A command goes in as JSON arguments, runs on the runtime, and comes
 * back as an answer whose text is JSON for a result or a refusal. Saves name the section revision
 * they expect, and the tests follow those revisions through errors, first saves and conflicts.
 * Some checks compare the raw answer text, others the parsed values, depending on whether key
 * order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/app_test_support.hpp"
#include "app/dispatcher.hpp"
#include "commands/settings_commands.hpp"
#include "db/kernel_shutdown.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::commands::settings_commands_test {
namespace {

using app::Answer;
using app::AppState;
using app::testing::PendingCall;
using app::testing::TempFolder;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own folder, runtime, credential store and dispatcher, so revisions start at 0
// every time. The storage handle is kept apart from the app state because the state is moved into
// the dispatcher, while the destructor still has to shut the storage down.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  // The initializers follow the order in which the members are declared: the dispatcher takes the
  // runtime, so the runtime must be built first. make_table can be called here because it is
  // static and touches no member.
  SettingsCommandsTest()
      : runtime_(async::RuntimeOptions{2, 3}),
        credentials_(platform::make_memory_credential_store()),
        dispatcher_(make_table(), runtime_, app::AppHandle()) {}

  // Building the state can fail, and ASSERT_TRUE needs a void function to return from, so this
  // happens here and not in the constructor. The storage handle is taken before the state is moved
  // away.
  void SetUp() override {
    auto state = app::build_app_state(folder_.path() / "data", runtime_, credentials_);
    ASSERT_TRUE(state.has_value()) << state.error();
    storage_ = state->storage;
    dispatcher_.manage(std::move(*state));
  }

  // The runtime is stopped before the storage is shut down, so that commands still running on it
  // do not lose the database beneath them. The shutdown result is dropped because a destructor has
  // nobody to report it to.
  ~SettingsCommandsTest() override {
    runtime_.stop();
    (void)db::shutdown_storage(storage_);
  }

  static app::CommandTable make_table() {
    app::CommandTable table;
    register_settings_commands(table);
    return table;
  }

  // Dispatches one command and blocks until its answer arrives or the wait runs out. Running out
  // records a failure but does not end the test; the caller then gets a default Answer, so it must
  // still check what it received.
  Answer call(std::string command, json args = json::object()) {
    PendingCall pending;
    dispatcher_.dispatch(pending.invocation(std::move(command), std::move(args)));
    auto answer = pending.wait();
    EXPECT_TRUE(answer.has_value()) << "no answer in time";
    return answer.value_or(Answer{});
  }

  // For commands that should succeed. The command is copied into call, not moved, because the
  // failure message still needs it. A refused command yields a null JSON value, and later lookups
  // in the test then fail on their own checks.
  json ok(std::string command, json args = json::object()) {
    Answer answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return answer.ok ? json::parse(answer.json) : json();
  }

  // Declared first so that it is destroyed last, after the members that may still use files inside
  // it.
  TempFolder folder_;
  async::Runtime runtime_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  app::Dispatcher dispatcher_;
  db::DbHandle storage_;
};

// A complete section, since a missing field is refused. Two values are chosen because the save
// changes them: the upper-case DOCX format and requireVisualQa set to false while
// detailedWordEnabled is on.
json document_tools() {
  return {{"basicWordEnabled", true},          {"basicSpreadsheetEnabled", true},
          {"basicPresentationEnabled", false}, {"enabledWordFormats", json::array({"DOCX"})},
          {"enabledSpreadsheetFormats", json::array()}, {"enabledPresentationFormats", json::array()},
          {"detailedWordEnabled", true},       {"detailedExcelEnabled", false},
          {"requireVisualQa", false},          {"renderQuality", "high"}};
}

// Runs through malformed arguments: a missing input, missing and unknown fields, and wrong number,
// sequence and struct types. The exact wording is part of what is checked, including which field
// is reported first.
TEST_F(SettingsCommandsTest, ArgumentErrorsAnswerBeforeAnyWork) {
  const std::string grant_keys = "expected one of `id`, `path`, `displayPath`, `kind`, `recursive`, `tier`";
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"save_document_tools", json::object(),
       "invalid args `input` for command `save_document_tools`: command save_document_tools missing required key "
       "input"},
      {"save_document_tools", {{"input", {{"documentTools", document_tools()}}}},
       "invalid args `input` for command `save_document_tools`: missing field `expectedRevision`"},
      {"save_document_tools", {{"input", {{"expectedRevision", 0}, {"documentTools", json::object()}}}},
       "invalid args `input` for command `save_document_tools`: missing field `basicWordEnabled`"},
      {"save_tool_policy", {{"input", {{"expectedRevision", -1}, {"toolPolicy", json::object()}}}},
       "invalid args `input` for command `save_tool_policy`: invalid value: integer `-1`, expected u64"},
      {"save_tool_policy", {{"input", {{"expectedRevision", 1.5}, {"toolPolicy", json::object()}}}},
       "invalid args `input` for command `save_tool_policy`: invalid type: floating point `1.5`, expected u64"},
      {"save_file_access",
       {{"input", {{"expectedRevision", 0}, {"fileAccessGrants", json::array({{{"path", "/tmp"}}})}}}},
       "invalid args `input` for command `save_file_access`: missing field `tier`"},
      {"save_file_access",
       {{"input",
         {{"expectedRevision", 0},
          {"fileAccessGrants", json::array({{{"path", "/tmp"}, {"tier", "read"}, {"owner", "user"}}})}}}},
       "invalid args `input` for command `save_file_access`: unknown field `owner`, " + grant_keys},
      {"save_model_settings", {{"input", {{"expectedRevision", 0}, {"modelEndpoints", "none"}}}},
       "invalid args `input` for command `save_model_settings`: invalid type: string \"none\", expected a sequence"},
      {"save_model_settings", {{"input", "x"}},
       "invalid args `input` for command `save_model_settings`: invalid type: string \"x\", expected struct "
       "ModelSettingsSectionUpsert"},
  };
  // An error answer is itself a JSON string, so the expected text goes through dump to gain the
  // same quotes and escapes, as in the case whose message contains "none" in quotes.
  for (const auto& c : cases) {
    Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.json, json(c.error).dump()) << c.command;
  }
  // Every section still stands at revision 0, which shows that none of the refused saves was
  // stored.
  EXPECT_EQ(ok("get_settings")["sectionRevisions"], json({{"models", 0}, {"fileAccess", 0}, {"toolPolicy", 0},
                                                          {"documentTools", 0}}));
}

TEST_F(SettingsCommandsTest, FreshSettingsView) {
  Answer answer = call("get_settings");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The raw text is compared because parsing into json sorts the keys, which would hide a change
  // in the order the view is written in.
  EXPECT_THAT(answer.json, StartsWith("{\"fileAccessPolicyStatus\":null,\"activeModelEndpointId\":null,"
                                      "\"modelEndpoints\":[],\"fileAccessGrants\":[{\"id\":\"internal-files\""));
  EXPECT_THAT(answer.json, HasSubstr("\"documentTools\":{\"archivesEnabled\":true,\"basicWordEnabled\":true,"));
  EXPECT_THAT(answer.json, HasSubstr("\"toolPolicy\":{\"modelBudget\":{\"contextTokens\":128000,\"outputTokens\":8000,"
                                     "\"safetyPercent\":5,\"memoryTokens\":8000},\"loadFromStartIds\":[]"));
  auto view = json::parse(answer.json);
  EXPECT_TRUE(view["updatedAt"].is_null());
  // A fresh profile already holds one grant, internal-files, although nobody has saved any.
  EXPECT_EQ(view["fileAccessGrants"].size(), 1u);
}

TEST_F(SettingsCommandsTest, SectionSavesAnswerTheSavedSection) {
  auto tools = ok("save_document_tools", {{"input", {{"expectedRevision", 0}, {"documentTools", document_tools()}}}});
  EXPECT_EQ(tools["revision"], 1);
  // One entry, DOCX, comes back as the lower-case pair doc and docx, so the answer shows the
  // section as stored and not as sent.
  EXPECT_EQ(tools["documentTools"]["enabledWordFormats"], json({"doc", "docx"}));
  EXPECT_EQ(tools["documentTools"]["requireVisualQa"], true);
  EXPECT_EQ(tools["documentTools"]["detailedExcelEnabled"], false);

  // Sends the same revision again. The first save moved the section from 0 to 1, so expecting 0 is
  // now stale and the save is refused. The part of the message before the bar is a code, the rest
  // is text to read.
  Answer stale = call("save_document_tools", {{"input", {{"expectedRevision", 0}, {"documentTools", document_tools()}}}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.json, json("revision.conflict|Settings section 'document_tools' revision conflict: expected 0, "
                             "actual 1.")
                            .dump());

  // The key is padded with spaces on purpose. The answer only says that a key is configured, and
  // the search further down uses the trimmed key, so it would find either form.
  json endpoint = {{"name", "Main"}, {"provider", "openai"}, {"model", "gpt-x"}, {"apiKey", "  sk-command-key "}};
  auto models = ok("save_model_settings",
                   {{"input", {{"expectedRevision", 0}, {"modelEndpoints", json::array({endpoint})}}}});
  EXPECT_EQ(models["revision"], 1);
  ASSERT_EQ(models["modelEndpoints"].size(), 1u);
  EXPECT_EQ(models["modelEndpoints"][0]["apiKeyConfigured"], true);
  // Saving the only endpoint does not make it the active one.
  EXPECT_TRUE(models["activeModelEndpointId"].is_null());

  // The ids are trimmed, sorted and stripped of duplicates: "b", " a" and "a" become "a" and "b".
  // The parts left out of the input, the model budget and the two allow lists, are filled with
  // their defaults.
  auto policy = ok("save_tool_policy",
                   {{"input", {{"expectedRevision", 0}, {"toolPolicy", {{"loadFromStartIds", {"b", " a", "a"}}}}}}});
  EXPECT_EQ(policy, json({{"revision", 1},
                          {"toolPolicy",
                           {{"modelBudget",
                             {{"contextTokens", 128000}, {"outputTokens", 8000}, {"safetyPercent", 5},
                              {"memoryTokens", 8000}}},
                            {"loadFromStartIds", {"a", "b"}},
                            {"autoAllowWriteIds", json::array()},
                            {"autoAllowDestructiveIds", json::array()}}}}));

  const auto granted = folder_.path() / "granted";
  // The folder has to exist before the save, since the answer is expected to report the grant as
  // available with its full tier in effect.
  std::filesystem::create_directories(granted);
  // The tier is sent as an object with a single null-valued key and comes back as the plain string
  // write.
  auto access = ok("save_file_access",
                   {{"input",
                     {{"expectedRevision", 0},
                      {"fileAccessGrants", json::array({{{"path", granted.string()}, {"tier", {{"write", nullptr}}}}})}}}});
  EXPECT_EQ(access["revision"], 1);
  EXPECT_TRUE(access["fileAccessPolicyStatus"].is_null());
  // One grant was sent and two come back: internal-files stays in first place, and the new one
  // follows it.
  ASSERT_EQ(access["fileAccessGrants"].size(), 2u);
  EXPECT_EQ(access["fileAccessGrants"][0]["id"], "internal-files");
  EXPECT_EQ(access["fileAccessGrants"][1]["displayPath"], granted.string());
  EXPECT_EQ(access["fileAccessGrants"][1]["tier"], "write");
  EXPECT_EQ(access["fileAccessGrants"][1]["availability"], "available");
  EXPECT_EQ(access["fileAccessGrants"][1]["effectiveTier"], "write");

  Answer view = call("get_settings");
  ASSERT_TRUE(view.ok) << view.json;
  EXPECT_THAT(view.json, Not(HasSubstr("sk-command-key")));
  auto settings = json::parse(view.json);
  // Sections count separately. The stale document tools save did not raise its revision, so each
  // section shows exactly one save.
  EXPECT_EQ(settings["sectionRevisions"],
            json({{"models", 1}, {"fileAccess", 1}, {"toolPolicy", 1}, {"documentTools", 1}}));
  EXPECT_EQ(settings["modelEndpoints"][0]["apiKeyConfigured"], true);
  EXPECT_EQ(settings["documentTools"], tools["documentTools"]);

  // The expected revision is current here, so the refusal can only come from the provider.
  // "OpenAI" is refused where "openai" was accepted above, so the name is matched by case.
  Answer refused = call("save_model_settings",
                        {{"input", {{"expectedRevision", 1}, {"modelEndpoints", json::array({{{"name", "X"},
                                                                                               {"provider", "OpenAI"}}})}}}});
  EXPECT_EQ(refused.json, json("Unsupported model provider 'OpenAI'.").dump());
}

// Checks the limit from both sides. Of 12000 context tokens, 8000 are reserved for output and 5
// percent, 600, for the margin, which leaves 3400. Memory of 3400 would use all of it and is
// refused; 3399 leaves one token and is accepted.
TEST_F(SettingsCommandsTest, BudgetMustLeaveRoomAfterReserveAndMargin) {
  auto save = [&](std::uint64_t revision, std::uint64_t memory) {
    const json budget = {
        {"contextTokens", 12000}, {"outputTokens", 8000}, {"safetyPercent", 5}, {"memoryTokens", memory}};
    return call("save_tool_policy",
                {{"input", {{"expectedRevision", revision}, {"toolPolicy", {{"modelBudget", budget}}}}}});
  };
  Answer crowded = save(0, 3400);
  EXPECT_FALSE(crowded.ok);
  EXPECT_EQ(crowded.json, json("input.invalid: model budget must leave room for memory, instructions and input after "
                               "output reserve and safety margin")
                              .dump());
  // Revision 0 is still the right one to expect, because the refused save did not advance it.
  Answer fits = save(0, 3399);
  ASSERT_TRUE(fits.ok) << fits.json;
  EXPECT_EQ(json::parse(fits.json)["revision"], 1);
  EXPECT_EQ(json::parse(fits.json)["toolPolicy"]["modelBudget"]["memoryTokens"], 3399);
  Answer stale = save(0, 3399);
  EXPECT_EQ(stale.json,
            json("revision.conflict|Settings section 'tool_policy' revision conflict: expected 0, actual 1.").dump());
}

// Registers the commands with a lookup of its own that fails, and expects its error text to become
// the command's answer unchanged.
TEST_F(SettingsCommandsTest, ServicesComeFromTheCallersLookup) {
  app::CommandTable table;
  register_settings_commands(table, [](const AppState&) -> std::expected<SettingsCommandServices, std::string> {
    return std::unexpected(std::string("Settings are unavailable."));
  });
  app::Dispatcher dispatcher(std::move(table), runtime_, app::AppHandle());
  // The fixture already has its state open under data, so this second state gets a separate
  // folder. Its storage is also shut down separately, as the fixture's destructor only knows its
  // own handle.
  auto state = app::build_app_state(folder_.path() / "other", runtime_, credentials_);
  ASSERT_TRUE(state.has_value()) << state.error();
  db::DbHandle storage = state->storage;
  dispatcher.manage(std::move(*state));
  PendingCall pending;
  dispatcher.dispatch(pending.invocation("get_settings", json::object()));
  auto answer = pending.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, json("Settings are unavailable.").dump());
  (void)db::shutdown_storage(storage);
}

}  // namespace
}  // namespace morvane::commands::settings_commands_test

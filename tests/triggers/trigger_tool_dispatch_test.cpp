// The trigger tools' work below the program's tool framework: what decoding
// lets through, the refusals that leave storage as it was, and the search's
// word rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trigger_db_fixture.hpp"
#include "triggers/trigger_tool_dispatch.hpp"

namespace morvane::triggers::trigger_tool_dispatch_test {
namespace {

using nlohmann::json;

// Sends tool calls through the dispatch function against a database that starts with one process,
// p1. ok() and failure() state which outcome is expected and unpack it, so a test can compare the
// answer or the error text directly.
class TriggerToolDispatchTest : public testing::TriggerDbTest {
 protected:
  void SetUp() override {
    TriggerDbTest::SetUp();
    add_process("p1", "Report builder");
  }

  // The default context has no application at all, which differs from an application without
  // services.
  std::expected<json, std::string> call(std::string_view tool, const json& arguments,
                                        const TriggerToolContext& context = {}) {
    return trigger_tool_dispatch(db(), context, tool, arguments);
  }

  json ok(std::string_view tool, const json& arguments) {
    auto answer = call(tool, arguments);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(json());
  }

  // An unexpected success returns an empty text, so the caller's comparison with the expected
  // error fails as well.
  std::string failure(std::string_view tool, const json& arguments, const TriggerToolContext& context = {}) {
    auto answer = call(tool, arguments, context);
    EXPECT_FALSE(answer.has_value()) << *answer;
    return answer ? "" : answer.error();
  }

  // Sums up triggers and bindings in one text, such as "t1:Old name:1 | b1:p1", to be compared
  // before and after a refused call. group_concat over no rows gives NULL, hence the COALESCE.
  std::string stored() {
    return text("SELECT COALESCE(group_concat(id || ':' || name || ':' || enabled, ' '), '') FROM triggers") .value_or("") +
           " | " +
           text("SELECT COALESCE(group_concat(id || ':' || process_id, ' '), '') FROM process_trigger_bindings")
               .value_or("");
  }
};

const json kHourly = {{"every", 1}, {"unit", "hours"}};

TEST_F(TriggerToolDispatchTest, RunChecksItsArgumentsThenTheApplicationThenItsServices) {
  add_trigger("t1");
  const TriggerToolContext no_service{.application = TriggerToolApplication{}};
  // The call also lacks an application, but the wrong type is reported, which shows that the
  // arguments are decoded first.
  EXPECT_EQ(failure("internal.triggers.run", {{"triggerId", 5}}), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(failure("internal.triggers.run", {{"triggerId", "t1"}}), kRunNeedsApplication);
  EXPECT_EQ(failure("internal.triggers.run", {{"triggerId", "t1"}}, no_service), kRunNeedsServices);
  EXPECT_EQ(failure("internal.triggers.delete", {{"triggerId", "t1"}}),
            "Unsupported trigger tool 'internal.triggers.delete'.");
  // None of the refused runs left an event behind.
  EXPECT_EQ(text("SELECT count(*) FROM trigger_events"), "0");
}

// Without the application's services the row is saved as stored; unknown
// keys are ignored and an update that leaves out "enabled" enables.
TEST_F(TriggerToolDispatchTest, SavesWithoutServicesDecodeDefaultsAndKeepOrReplaceBindings) {
  // The binding gives only its process, so everything else about it comes from defaults.
  const json created = ok("internal.triggers.create", {{"name", "Hourly"},
                                                       {"kind", "interval"},
                                                       {"config", kHourly},
                                                       {"unknown", 1},
                                                       {"bindings", {{{"processId", "p1"}}}}});
  const std::string id = created["trigger"]["id"];
  EXPECT_EQ(id.rfind("trig", 0), 0u) << id;
  EXPECT_FALSE(created["trigger"]["nextFireAt"].is_null()) << "the first fire time is computed";
  // Switched off by SQL so that the default can be seen: an update that kept the stored flag would
  // leave it at 0.
  exec("UPDATE triggers SET enabled = 0");
  const json updated =
      ok("internal.triggers.update", {{"triggerId", id}, {"name", "Hourly"}, {"kind", "interval"}, {"config", kHourly}});
  EXPECT_EQ(updated["trigger"]["enabled"], true);
  // The update has no "bindings" key, which means keep them; the one binding from the create is
  // still there and no replacement is reported.
  EXPECT_EQ(updated["bindings"].size(), 1u);
  EXPECT_EQ(updated["bindingReplacement"], false);
  EXPECT_EQ(failure("internal.triggers.create",
                    {{"name", "Hook"}, {"kind", "remote"}, {"config", {{"apiToken", std::string(40, 't')}, {"key", std::string(40, 'k')}}}}),
            "Remote triggers cannot be saved before the application's services have started.");
  // Still the one row from the first create, so the refused remote trigger was not stored.
  EXPECT_EQ(text("SELECT count(*) FROM triggers"), "1");
}

// A binding that cannot be saved is refused before the trigger is saved
// and before the old bindings are removed.
TEST_F(TriggerToolDispatchTest, UnsavableBindingsLeaveTheTriggerAndItsBindingsAsTheyWere) {
  add_trigger("t1", "Old name");
  bind("b1", "t1", "p1");
  const std::string before = stored();
  struct Case {
    json binding;
    std::string error;
  };
  // Each call sends a good binding followed by the bad one. Code that saved them one by one, or
  // saved the trigger first, would leave a new name or a changed binding for stored() to show.
  for (const auto& c : std::vector<Case>{{{{"processId", "gone"}}, "Process 'gone' was not found"},
                                         {{{"processId", "p1"}, {"concurrencyPolicy", "Queue"}},
                                          "Unsupported trigger concurrency policy 'Queue'."}}) {
    EXPECT_EQ(failure("internal.triggers.update", {{"triggerId", "t1"},
                                                   {"name", "New name"},
                                                   {"kind", "interval"},
                                                   {"config", kHourly},
                                                   {"bindings", {{{"processId", "p1"}}, c.binding}}}),
              c.error);
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(TriggerToolDispatchTest, SearchWordsAreSplitLoweredOnlyInAsciiAndCountedWithoutOverlap) {
  add_trigger("t1", "aaaa");
  add_trigger("t2", "älpha beta", false);
  add_trigger("t3", "zeta beta");
  // Splitting and lowering give alpha, beta and beta; the repeated word is kept once.
  const json pair = ok("internal.triggers.search", {{"words", {"Alpha beta", "BETA"}}});
  EXPECT_EQ(pair["query"], json({"alpha", "beta"}));
  EXPECT_EQ(pair["maxResults"], 10);
  std::vector<std::string> order;
  // Neither name contains "alpha", since the first letter of "älpha" is a different character, so
  // both score through "beta" alone.
  for (const auto& hit : pair["results"]) order.push_back(hit["trigger"]["id"]);
  // Equal scores: the enabled trigger first.
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t2"}));
  // The capital Ä is left as it is and so does not match the small ä in the stored name.
  EXPECT_EQ(ok("internal.triggers.search", {{"words", {"ÄLPHA"}}})["results"], json::array())
      << "only A to Z are lowered";
  // A null maxResults is accepted like a missing one. In "aaaa" the word "aa" is found at 0 and 2,
  // giving 2 plus 1 for the matched word; overlapping finds would have made it 4.
  const json doubled = ok("internal.triggers.search", {{"words", {"aa"}}, {"maxResults", nullptr}});
  ASSERT_EQ(doubled["results"].size(), 1u);
  EXPECT_EQ(doubled["results"][0]["score"], 3) << "two occurrences plus one matched word";
  // Leaving out "words" altogether gets the same refusal as having no usable word.
  EXPECT_EQ(failure("internal.triggers.search", json::object()),
            "internal.triggers.search requires at least one non-empty word.");
}

}  // namespace
}  // namespace morvane::triggers::trigger_tool_dispatch_test

/*
 * Checks how the state of a run is written to text and read back, including older and partial
 * forms, a wrapped form and an array form. The tests build on one default text with all 25 keys
 * and replace parts of it, so a new field has to be added there first. Reading a state reports
 * exact errors, while fetching just its endpoint snapshot gives nothing for a text it cannot use.
 * The last test compares repeated snapshot reads with a full parse of the same text.
 */
#include "records/run_session_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/conversation_runtime_state.hpp"

namespace morvane::records {
namespace {

// Each field is written even at its default value, in this order. The array form uses the same
// order, so the lengths in the errors further down can be counted off here.
constexpr std::string_view default_state_text =
    R"({"loopIteration":0,"modelTurns":0,"contextPreparationCalls":0,"correctiveTurns":0,"toolCallsUsed":0,)"
    R"("totalTokensUsed":0,"modelEndpointSnapshot":null,"runMode":null,"pendingToolCalls":[],)"
    R"("pendingToolCallsRequireApproval":false,"pendingToolCallsApproved":false,"pendingApprovalPayload":null,)"
    R"("pendingApprovalCapabilityName":null,"lastModelResponseId":null,"lastToolId":null,"lastToolArguments":null,)"
    R"("pendingApprovalSummary":null,"planMarkdown":null,"activeTask":null,"loadedChatToolIds":[],)"
    R"("temporaryFileAccessGrants":[],"nodeAccessSuspendedCalls":[],"pendingWorkspaceAttachments":[],)"
    R"("finalAnswer":null,"lastTransitionNote":null})";

// An endpoint with its key filled in, so the tests can check that the key does not reach the
// stored text.
settings::ModelEndpointRecord selected_endpoint() {
  settings::ModelEndpointRecord endpoint;
  endpoint.id = "ep-1";
  endpoint.name = "Main";
  endpoint.provider = "openai";
  endpoint.protocol = "openai_responses";
  endpoint.base_url = "https://example.test/v1";
  endpoint.model = "gpt-x";
  endpoint.auth_kind = "api_key";
  endpoint.config_json = "{}";
  endpoint.api_key = "sk-secret-never-stored";
  endpoint.api_key_configured = true;
  return endpoint;
}

TEST(RunSessionState, DefaultStateTextAndRoundTrip) {
  const RunSessionState state;
  EXPECT_EQ(serialize_run_session_state(state), default_state_text);
  auto read = parse_run_session_state(default_state_text);
  ASSERT_TRUE(read) << read.error();
  // Comparing with a default state shows that writing and reading add nothing.
  EXPECT_EQ(*read, state);
  EXPECT_TRUE(is_empty_run_session_state(*read));
}

TEST(RunSessionState, NewChatRunStoresTheSelectedEndpointWithoutItsKey) {
  const RunSessionState state = new_chat_run_session_state(selected_endpoint());
  const std::string text = serialize_run_session_state(state);
  const std::string snapshot =
      R"("modelEndpointSnapshot":{"id":"ep-1","name":"Main","provider":"openai","protocol":"openai_responses",)"
      R"("baseUrl":"https://example.test/v1","model":"gpt-x","apiVersion":null,"authKind":"api_key",)"
      R"("configJson":"{}","managedBy":null,"managedResourceId":null})";
  std::string expected(default_state_text);
  // 28 is the length of the replaced piece, "modelEndpointSnapshot":null: 23 characters with the
  // quotes, then the colon and null. The rest of the text must stay as in the default state.
  expected.replace(expected.find(R"("modelEndpointSnapshot":null)"), 28, snapshot);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // Choosing an endpoint does not make a state count as used.
  EXPECT_TRUE(is_empty_run_session_state(state));

  // A key smuggled into a stored snapshot is not kept by the next write.
  std::string with_key = text;
  // 11 is the length of "id":"ep-1". The key is put in front of the id, so the snapshot stays
  // valid JSON and differs from the original by one unknown key.
  with_key.replace(with_key.find(R"("id":"ep-1")"), 11, R"("apiKey":"sk-leak","id":"ep-1")");
  auto read = parse_run_session_state(with_key);
  ASSERT_TRUE(read) << read.error();
  // The text must match the one from before the key was added, which shows that reading drops it.
  EXPECT_EQ(serialize_run_session_state(*read), text);
}

TEST(RunSessionState, ReadsOlderAndPartialForms) {
  // Only the two counters are needed. The unknown planGoal may even appear twice, while a known
  // key that repeats is an error in the refusal table below.
  auto minimal = parse_run_session_state(R"({"loopIteration":3,"modelTurns":2,"planGoal":"x","planGoal":"y"})");
  ASSERT_TRUE(minimal) << minimal.error();
  RunSessionState expected;
  expected.loop_iteration = 3;
  expected.model_turns = 2;
  EXPECT_EQ(*minimal, expected);
  // Unlike a chosen endpoint, counters above zero make the state non-empty.
  EXPECT_FALSE(is_empty_run_session_state(*minimal));

  // Null means absent for the optional fields. Lists and booleans do not take null, as the
  // refusals below show.
  auto nulls = parse_run_session_state(
      R"({"loopIteration":0,"modelTurns":0,"planMarkdown":null,"runMode":null,"activeTask":null,)"
      R"("pendingApprovalPayload":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, RunSessionState{});

  // The object form of a mode is accepted on reading, but the next write uses the plain string.
  auto plan = parse_run_session_state(R"({"loopIteration":1,"modelTurns":1,"runMode":{"plan":null}})");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->run_mode, RunMode::Plan);
  EXPECT_NE(serialize_run_session_state(*plan).find(R"("runMode":"plan")"), std::string::npos);

  // This is 2 to the power of 64 minus 1, the largest u64; it must not pass through a floating
  // point number, which would round it.
  auto largest = parse_run_session_state(R"({"loopIteration":18446744073709551615,"modelTurns":0})");
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->loop_iteration, 18446744073709551615u);
}

TEST(RunSessionState, RefusesWithTheReaderText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // When both counters are missing, the first in field order is named. In the array rows, [3,2]
  // gives length 7: the five fields after the counters take defaults, and runMode at index 7 has
  // none. With eight elements, indexes 8 to 10 are filled in and index 11, pendingApprovalPayload,
  // is the one reported. A whole number written as 1.0 or 1e2 is still refused.
  const std::vector<Case> cases = {
      {R"({"loopIteration":1})", "missing field `modelTurns` at line 1 column 19"},
      {R"({"modelTurns":1})", "missing field `loopIteration` at line 1 column 16"},
      {R"({})", "missing field `loopIteration` at line 1 column 2"},
      {R"({"loopIteration":1,"modelTurns":1,"loopIteration":2})", "duplicate field `loopIteration` at line 1 column 49"},
      {R"({"loopIteration":-1,"modelTurns":0})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"loopIteration":1.5,"modelTurns":0})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"loopIteration":1.0,"modelTurns":0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {R"({"loopIteration":1e2,"modelTurns":0})", "invalid type: floating point `100.0`, expected u64 at line 1 column 20"},
      {R"({"loopIteration":"3","modelTurns":0})", "invalid type: string \"3\", expected u64 at line 1 column 20"},
      {R"({"loopIteration":0,"modelTurns":0,"pendingToolCalls":null})",
       "invalid type: null, expected a sequence at line 1 column 57"},
      {R"({"loopIteration":0,"modelTurns":0,"pendingToolCallsApproved":null})",
       "invalid type: null, expected a boolean at line 1 column 65"},
      {R"({"loopIteration":0,"modelTurns":0,"runMode":"Chat"})",
       "unknown variant `Chat`, expected one of `chat`, `plan`, `process_node` at line 1 column 50"},
      {R"({"loopIteration":0,"modelTurns":0,"pendingToolCalls":[{"callId":"c"}]})",
       "missing field `toolId` at line 1 column 68"},
      {R"({"loopIteration":0,"modelTurns":0} x)", "trailing characters at line 1 column 36"},
      {R"([3,2])", "invalid length 7, expected struct RunSessionState with 25 elements at line 1 column 5"},
      {R"([3,2,0,0,0,0,null,null])",
       "invalid length 11, expected struct RunSessionState with 25 elements at line 1 column 23"},
      {R"("state")", "invalid type: string \"state\", expected struct RunSessionState at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto read = parse_run_session_state(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // A parsed value has no positions.
  auto value = run_session_state_from_value(nlohmann::json{{"loopIteration", 1}});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "missing field `modelTurns`");
}

TEST(RunSessionState, JsonValuesAreHeldAsTheyAreAndWrittenInNameOrder) {
  // The payload has a kind that fits no known form and is kept all the same, since it is held as
  // plain JSON.
  auto read = parse_run_session_state(
      R"({"loopIteration":0,"modelTurns":0,"pendingApprovalPayload":{"z":1,"kind":"notAPayload","a":[1.0,2]},)"
      R"("lastToolArguments":{"b":"x","a":null}})");
  ASSERT_TRUE(read) << read.error();
  const std::string text = serialize_run_session_state(*read);
  // Keys come out sorted, whatever their order in the input, and 1.0 is not shortened to 1.
  EXPECT_NE(text.find(R"("pendingApprovalPayload":{"a":[1.0,2],"kind":"notAPayload","z":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("lastToolArguments":{"a":null,"b":"x"})"), std::string::npos);

  // nlohmann's own comparison treats 1 and 1.0 as equal, so the state needs a stricter one for
  // this to hold.
  RunSessionState integer_payload = *read;
  (*integer_payload.pending_approval_payload)["a"][0] = 1;
  EXPECT_FALSE(integer_payload == *read);  // 1 is not 1.0

  RunSessionState null_payload;
  // A payload that holds JSON null is equal to no payload at all; both are written as null.
  null_payload.pending_approval_payload = nlohmann::json(nullptr);
  EXPECT_EQ(null_payload, RunSessionState{});
}

TEST(RunSessionState, StoredFormsByRunId) {
  // A run with nothing stored starts from the default state.
  auto absent = load_stored_run_session_state(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, RunSessionState{});

  // An older stored form puts the state under a sessionState key; both that and the bare form are
  // read.
  auto wrapped = load_stored_run_session_state(R"({"sessionState":{"loopIteration":4,"modelTurns":1}})");
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->loop_iteration, 4u);
  // The next write stores the bare form.
  EXPECT_TRUE(serialize_run_session_state(*wrapped).starts_with(R"({"loopIteration":4,)"));

  // The array has all 25 elements, and "chat" at index 7 lands in runMode.
  auto positional = load_stored_run_session_state(
      R"({"sessionState":[5,1,0,0,0,0,null,"chat",[],false,false,null,null,null,null,null,null,null,null,[],[],[],[],null,null]})");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->run_mode, RunMode::Chat);

  struct Case {
    std::string text;
    std::string error;
  };
  // An object with neither the counters nor the wrapper is reported as missing sessionState.
  // Errors inside the wrapper have no position, because it is read from a parsed value. Cut-off
  // text is reported one past its last character: 17 characters, column 18.
  const std::vector<Case> failures = {
      {R"({"planMarkdown":"x"})", "missing sessionState"},
      {R"([1])", "missing sessionState"},
      {R"({"sessionState":{"loopIteration":1}})", "missing field `modelTurns`"},
      {R"({"loopIteration":)", "unexpected end of input at line 1 column 18"},
  };
  for (const auto& c : failures) {
    auto read = load_stored_run_session_state(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// An absent column, broken text and a state without a snapshot all give an empty result, so a
// caller cannot tell them apart from this function alone.
TEST(RunSessionState, EndpointSnapshotOfAStoredStateIsLenient) {
  const std::string stored = serialize_run_session_state(new_chat_run_session_state(selected_endpoint()));
  auto snapshot = stored_state_endpoint_snapshot(stored);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->id, "ep-1");
  EXPECT_FALSE(stored_state_endpoint_snapshot(std::nullopt));
  EXPECT_FALSE(stored_state_endpoint_snapshot("not json"));
  EXPECT_FALSE(stored_state_endpoint_snapshot(R"({"sessionState":{"loopIteration":0,"modelTurns":0}})"));
}

// The snapshots of texts read before are kept: every read, of a text seen
// before, changed, pushed out by many others or too long to keep, gives
// what a fresh parse gives.
TEST(RunSessionState, EndpointSnapshotsOfTextsReadAgainAreThoseOfAFreshParse) {
  // Builds a stored text for one endpoint id. The padding goes into the plan, so it makes the text
  // longer without touching the snapshot.
  const auto state_of = [](const std::string& id, std::size_t padding) {
    settings::ModelEndpointRecord endpoint = selected_endpoint();
    endpoint.id = id;
    RunSessionState state = new_chat_run_session_state(endpoint);
    state.plan_markdown = std::string(padding, 'p');
    return serialize_run_session_state(state);
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(state_of("ep-" + std::to_string(i), 0));
  // 70 * 1024 is 71680 characters of padding, the case of a text too long to keep.
  texts.push_back(state_of("ep-long", 70 * 1024));
  texts.push_back("not json");
  texts.push_back(R"({"sessionState":{"loopIteration":0,"modelTurns":0}})");
  // The reference answer, from a full parse each time. It reads the bare form alone; the wrapped
  // text in the list has no snapshot, so both ways still agree on nothing.
  const auto fresh = [](const std::string& text) -> std::optional<std::string> {
    auto state = parse_run_session_state(text);
    if (!state || !state->model_endpoint_snapshot) return std::nullopt;
    return state->model_endpoint_snapshot->id;
  };
  const auto kept = [](const std::string& text) -> std::optional<std::string> {
    auto snapshot = stored_state_endpoint_snapshot(text);
    if (!snapshot) return std::nullopt;
    return snapshot->id;
  };
  // Forwards, backwards (the oldest ones were pushed out), then the first
  // few again and again, each time against a fresh parse.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < texts.size(); ++i) order.push_back(i);
  // The test comes before the decrement, so the unsigned index runs from the last text down to 0
  // and stops without wrapping around.
  for (std::size_t i = texts.size(); i-- > 0;) order.push_back(i);
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < 5; ++i) order.push_back(i);
  // The index is printed on failure and tells which text went wrong; order visits each text at
  // least twice.
  for (const std::size_t i : order) EXPECT_EQ(kept(texts[i]), fresh(texts[i])) << i;
  // A changed text is a text of its own.
  std::string changed = texts[0];
  // The new id has the same length, so the two texts differ in a single character. A lookup that
  // went by length or by part of the text could mix them up.
  changed.replace(changed.find("ep-0"), 4, "ep-9");
  EXPECT_EQ(kept(changed), std::optional<std::string>("ep-9"));
  // Reading the changed text must not replace what is returned for the original.
  EXPECT_EQ(kept(texts[0]), std::optional<std::string>("ep-0"));
}

}  // namespace
}  // namespace morvane::records

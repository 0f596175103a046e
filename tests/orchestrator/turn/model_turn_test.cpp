/*
 * Drives request_model_action against a scripted server and checks what a turn leaves behind: the
 * returned action or error, the run's session state, the stored rows and the events sent out.
 * Tests that reach the model queue their responses before the call, and requests are answered in
 * the order of the queue. make_run(true) gives a run that asks for a stream, make_run(false) one
 * that asks for a whole reply. A session state carried from one call to the next is part of
 * several tests, so the order of calls inside a test matters.
 */
#include "orchestrator/turn/model_turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "orchestrator/turn/turn_fixture.hpp"
#include "db/db_facade.hpp"
#include "journal/journal.hpp"
#include "model/service/provider_request.hpp"
#include "tools/model_tool_definition.hpp"

namespace morvane::orchestrator::testing {
namespace {

// The 400 names the stream parameter, and the turn answers it by sending the request again without
// that key. Two requests therefore stand behind one completed row and one counted turn.
TEST_F(ModelTurnTest, RefusedStreamIsAskedOncePlainAndTheAnswerIsStored) {
  server.enqueue(ScriptedResponse::json(
      400, R"({"error":{"message":"Unsupported parameter: 'stream'","type":"invalid_request_error"}})"));
  server.enqueue(ScriptedResponse::json(200, responses_body("Done here")));
  OrchestratorRun run = make_run(true);

  auto action = request_model_action(run, "Be brief.");
  ASSERT_TRUE(action) << action.error();
  ASSERT_TRUE(std::holds_alternative<records::DirectRespondAction>(*action));
  EXPECT_EQ(std::get<records::DirectRespondAction>(*action).text, "Done here");
  EXPECT_EQ(generation_requests(), 2u);
  const auto requests = server.requests();
  EXPECT_EQ(nlohmann::json::parse(requests.front().body).value("stream", false), true);
  EXPECT_FALSE(nlohmann::json::parse(requests.back().body).contains("stream"));
  // An error event here would report a failure to the user in a turn that goes on to succeed.
  for (const auto& event : frontend->of("agent-stream")) EXPECT_NE(event["kind"], "error") << event;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_requests WHERE run_id = 'run-1' AND status = 'completed'"), 1);
  EXPECT_EQ(run.session_state.model_turns, 1u);
  // The id can only come from the accepted reply, since the refusal body carries none.
  EXPECT_EQ(run.session_state.last_model_response_id, "resp_1");
}

TEST_F(ModelTurnTest, DroppedStreamSendsItsDeltasThenOneShortErrorEvent) {
  // With 400 characters in the tail, an error event that quoted the received text whole would
  // break the limit of 240 checked below.
  const std::string long_tail(400, 'x');
  // The script ends after two deltas with no completion event, and this is what makes the turn
  // fail.
  server.enqueue(ScriptedResponse::sse({{R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"Hel"})"},
                                        {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"lo )" +
                                         long_tail + R"("})"}}));
  OrchestratorRun run = make_run(true);

  auto action = request_model_action(run, "Be brief.");
  ASSERT_FALSE(action);
  const auto events = frontend->of("agent-stream");
  ASSERT_EQ(events.size(), 3u);
  // Sequence numbers start at 1 and run on into the error event, which gets 3, so a reader can
  // place the failure after the text. The events name the turn being tried, 1, although it never
  // completes.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["sequence"], i + 1);
    EXPECT_EQ(events[i]["kind"], "text_delta");
    EXPECT_TRUE(events[i]["processRunId"].is_null());
    EXPECT_EQ(events[i]["conversationId"], "c1");
    EXPECT_EQ(events[i]["modelTurn"], 1);
  }
  EXPECT_EQ(events[0]["delta"], "Hel");
  EXPECT_TRUE(events[0]["text"].is_null()) << "the pieces alone: the whole text in each grows with its square";
  EXPECT_EQ(events[2]["kind"], "error");
  EXPECT_EQ(events[2]["sequence"], 3);
  ASSERT_TRUE(events[2]["error"].is_string());
  EXPECT_LE(events[2]["error"].get<std::string>().size(), 240u);
  EXPECT_TRUE(events[2]["delta"].is_null());
  EXPECT_EQ(generation_requests(), 1u) << "a stream that already delivered text is never asked again";
  // A turn is counted when it completes, so the failed one leaves the counter at 0 while its
  // request is still stored as failed.
  EXPECT_EQ(run.session_state.model_turns, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_requests WHERE run_id = 'run-1' AND status = 'failed'"), 1);
}

// A small window (5000 usable input tokens, compaction from 4000): the first
// turn's long answer takes the second turn over it, and the run's own model
// writes the checkpoint the next request starts from.
TEST_F(ModelTurnTest, ASecondTurnOverTheBudgetIsCompactedByTheRunsOwnModel) {
  OrchestratorRun run = make_run(false);
  auto settings = settings_for(server.api_key());
  // The 5000 usable tokens are 6000 of context less 1000 kept for output, with a safety share of
  // zero.
  settings->model_endpoints[0].config_json =
      R"({"countInputTokens":false,"contextBudget":{"contextTokens":6000,"outputTokens":1000,"safetyPercent":0,)"
      R"("memoryTokens":500}})";
  run.settings_snapshot = settings;
  server.enqueue(ScriptedResponse::json(200, responses_body(std::string(9000, 'a'))));
  auto first = request_model_action(run, "Be brief.");
  ASSERT_TRUE(first) << first.error();
  // The first turn opens one epoch, number 0. The compaction must add number 1 and link it back to
  // 0, as checked further down.
  ASSERT_EQ(count("SELECT COUNT(*) FROM agent_epochs WHERE session_id = 'c1'"), 1);

  // The new message goes into the database and into the run's in-memory inputs under the same id,
  // because this run was built before the message existed.
  add_message("c1", "m2", "2026-01-01T00:00:02Z", "user", std::nullopt, "What is left?");
  records::MessageRecord next;
  next.id = "m2";
  next.role = "user";
  next.kind = "message";
  next.content = "What is left?";
  run.context_inputs->messages.push_back(next);
  // The second turn makes two requests. The checkpoint is asked for first, so its text must be
  // queued ahead of the answer; swapped, the checkpoint would read "Nothing." and the action would
  // carry the checkpoint text.
  server.enqueue(ScriptedResponse::json(200, responses_body("Checkpoint: one long answer was given.")));
  server.enqueue(ScriptedResponse::json(200, responses_body("Nothing.")));
  ::testing::internal::CaptureStderr();
  auto second = request_model_action(run, "Be brief.");
  // The reason for a compaction is told in a line on stderr. As capturing hides that output, it is
  // attached to the assertions, so a failed turn can still be understood.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error() << diagnostics;

  EXPECT_NE(diagnostics.find("[agent_history] session=c1 epoch=0 compaction_start=budget input_tokens="),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_epochs WHERE session_id = 'c1' AND epoch = 1 AND reason = 'budget' "
                  "AND previous_epoch = 0 AND checkpoint = 'Checkpoint: one long answer was given.'"),
            1);
  // The last request is the one for the answer, sent after the checkpoint request. Its first input
  // item shows what the model receives in place of the long history.
  const auto last = nlohmann::json::parse(server.requests().back().body);
  const std::string first_message = last["input"][0]["content"][0]["text"];
  EXPECT_TRUE(first_message.starts_with(
      "<HISTORICAL_CONTEXT>\nThe following is compacted historical working context."))
      << first_message;
  EXPECT_EQ(run.session_state.context_preparation_calls, 1u);
  EXPECT_EQ(std::get<records::DirectRespondAction>(*second).text, "Nothing.");

  // The request measured by the compaction and then sent is the new epoch's
  // request built whole.
  auto session = db::db_read(*run.journal_db, "test.session", "c1",
                             [](db::Transaction& tx) { return journal::journal_load_session(tx, "c1"); });
  // Two checks and a double dereference are needed because the result is nested: the outer level
  // tells whether the read worked, the inner one whether the session was found.
  ASSERT_TRUE(session && *session);
  ASSERT_EQ((**session).epoch, 1);
  auto events = journal::journal_prepared_events(*run.journal_db, "c1", (**session).retained_seq);
  ASSERT_TRUE(events) << events.error();
  // through_seq is the last event the request covers. Later events are left out below, since the
  // request was built without them and a rebuilt body holding them could not match.
  const std::int64_t through = count("SELECT MAX(through_seq) FROM agent_requests WHERE session_id = 'c1' AND epoch = 1");
  std::vector<journal::ReplayedEvent> sent;
  for (const auto& event : events->events)
    if (event.seq <= through) sent.push_back(event);
  auto whole =
      model::prepare_provider_request(*settings, journal::assemble_epoch_request(**session, sent), std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  // The bodies are compared as text, so key order and spacing must agree too, which is stricter
  // than comparing parsed JSON.
  EXPECT_EQ(server.requests().back().body, whole->body_text);
}

TEST_F(ModelTurnTest, UsageOfOneTurnIsChargedToTheRun) {
  server.enqueue(ScriptedResponse::json(
      200, responses_body("ok", {}, {{"input_tokens", 100}, {"output_tokens", 30}, {"output_tokens_details", {{"reasoning_tokens", 5}}}})));
  OrchestratorRun run = make_run(false);
  // Starting from 1000 shows that the charge is added to the total and does not replace it. The
  // reply states no total_tokens, so the charge is the sum of its parts with the input taken once:
  // 1000 + 100 + 30 + 5 = 1135.
  run.session_state.total_tokens_used = 1000;

  auto action = request_model_action(run, "Be brief.");
  ASSERT_TRUE(action) << action.error();
  // Input 100 (also the total input), output 30, reasoning 5.
  EXPECT_EQ(run.session_state.total_tokens_used, 1135u);
}

// The server quotes the key in its error text. The test then looks in the places that text can
// travel to: the returned error, the stream events and the stored event payloads.
TEST_F(ModelTurnTest, AnEchoedKeyNeverReachesTheStreamEventOrTheError) {
  const std::string key = server.api_key();
  server.enqueue(ScriptedResponse::json(500, R"({"error":{"message":"bad key )" + key + R"("}})"));
  OrchestratorRun run = make_run(true);
  // The run is given the same key that the server echoes, so the text to be kept out is the run's
  // own key and not some unrelated string.
  run.settings_snapshot = settings_for(key);

  auto action = request_model_action(run, "Be brief.");
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().find(key), std::string::npos) << action.error();
  // Searching the dumped event covers all its fields, not just the error.
  for (const auto& event : frontend->of("agent-stream")) EXPECT_EQ(event.dump().find(key), std::string::npos);
  EXPECT_EQ(text("SELECT group_concat(payload, ' ') FROM agent_events").find(key), std::string::npos);
}

// Neither call returns an action, yet both count as turns: the blank reply completes its turn
// before it is rejected, and the second reply completes before its charge passes the limit.
TEST_F(ModelTurnTest, AnUnreadableReplyBecomesFeedbackAndTheLimitStopsAfterTheTurn) {
  server.enqueue(ScriptedResponse::json(200, responses_body("   ")));
  OrchestratorRun run = make_run(false);
  auto blank = request_model_action(run, "Be brief.");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Action field 'assistant_text' must be non-empty.");
  // The rejection is stored as an environment event. group_concat joins the payloads, so one
  // search covers them all.
  EXPECT_NE(text("SELECT group_concat(payload, ' ') FROM agent_events WHERE kind = 'environment'")
                .find("response_validation"),
            std::string::npos);

  server.enqueue(ScriptedResponse::json(200, responses_body("ok", {}, {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}})));
  run.token_limit = 1000;
  // Set by hand so that the charge of the first call plays no part. 989 plus 12 gives 1001, one
  // over the limit of 1000, and the total keeps the charge even though the call fails.
  run.session_state.total_tokens_used = 989;
  auto over = request_model_action(run, "Be brief.");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "budget.exceeded: token limit exceeded (used=1001, limit=1000)");
  EXPECT_EQ(run.session_state.model_turns, 2u) << "the turn completed before the charge";
  EXPECT_EQ(run.session_state.total_tokens_used, 1001u);
}

TEST_F(ModelTurnTest, StreamedPiecesAreTracedWithTheirCharacterCounts) {
  // The delta has two code points but three bytes in UTF-8, so counting bytes would give 3. The
  // stream also ends early, hence the error traces that follow.
  server.enqueue(ScriptedResponse::sse({{R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"hé"})"}}));
  // Subscribed before the turn so that its first trace, model.turn.started, is among those
  // received.
  auto receiver = hub.subscribe_runtime_events();
  OrchestratorRun run = make_run(true);
  ASSERT_FALSE(request_model_action(run, "Be brief."));
  std::vector<events::RuntimeEvent> traces;
  // The first result that is not an event ends the loop. The bound of 64 keeps it finite and lies
  // far above the four traces expected.
  for (int i = 0; i < 64; ++i) {
    auto next = receiver.try_recv();
    if (!std::holds_alternative<events::RuntimeEvent>(next)) break;
    traces.push_back(std::get<events::RuntimeEvent>(next));
  }
  std::vector<std::string> codes;
  for (const auto& trace : traces) codes.push_back(trace.code);
  // Comparing the whole list also catches an extra, missing or misplaced trace.
  EXPECT_EQ(codes, (std::vector<std::string>{"model.turn.started", "model.stream.text_delta", "model.stream.error",
                                             "model.turn.failed"}));
  // The comparison above lets the test go on after a failure, so this fatal check guards the
  // indexing below.
  ASSERT_EQ(traces.size(), 4u);
  EXPECT_EQ(traces[1].attributes["deltaChars"], 2) << "code points, not bytes";
  EXPECT_EQ(traces[1].kind, "trace");
  EXPECT_EQ(traces[2].status, "failed");
  EXPECT_EQ(traces[3].attributes["runMode"], "chat");
  EXPECT_TRUE(traces[3].attributes["error"].get<std::string>().starts_with("service.unavailable: ") ||
              traces[3].attributes["error"].get<std::string>().find("stream") != std::string::npos);
}

// No response is queued, and the request count of 0 shows that both actions come from the session
// state. The approval summary outranks the queued call: both are set at first, and the call is
// returned only after the summary is reset.
TEST_F(ModelTurnTest, WaitingAndQueuedRunsGetTheirActionWithoutAModelCall) {
  OrchestratorRun run = make_run(false);
  run.session_state.pending_approval_summary = "Waiting";
  run.session_state.pending_tool_calls.push_back(records::QueuedToolCall{.tool_id = "internal.files.read_file"});
  auto waiting = request_model_action(run, "x");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(std::get<records::AwaitApprovalAction>(*waiting).summary, "Waiting");
  run.session_state.pending_approval_summary.reset();
  auto queued = request_model_action(run, "x");
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::get<records::ToolCallsAction>(*queued).calls.size(), 1u);
  EXPECT_EQ(server.request_count(), 0u);

  // This run is default built and is given nothing but a mode. A process node then fails with an
  // error, while plan mode falls back to a fixed plan text.
  OrchestratorRun bare;
  bare.mode = RunMode::ProcessNode;
  auto refused = request_model_action(bare, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Process node execution requires a configured model response.");
  bare.mode = RunMode::Plan;
  EXPECT_EQ(std::get<records::PlanCompletionAction>(*request_model_action(bare, "x")).plan_markdown,
            "# Proposed Plan\n\nPending implementation.");
}

// A tool the request left to the provider's own search is callable by the
// name the request gave it; without that search it is not offered at all.
TEST_F(ModelTurnTest, ADeferredToolIsCallableOnlyWhereTheRequestDeferredIt) {
  const auto file_tools = tools::define_file_tools();
  const auto read_file = std::ranges::find_if(
      file_tools, [](const tools::ToolDescriptor& tool) { return tool.id == "internal.files.read_file"; });
  ASSERT_NE(read_file, file_tools.end());
  // The scripted reply uses the name derived from the descriptor, so it is the name a request
  // would give the tool.
  const std::string name = tools::native_api_name(*read_file);
  // The second pass gets its own conversation and run, so the history stored by the first pass
  // cannot reach its request.
  create("c2");
  add_run("c2", "run-2", "running");
  add_message("c2", "m2", "2026-01-01T00:00:02Z", "user", std::nullopt, "Hello");
  for (const bool searched : {true, false}) {
    SCOPED_TRACE(searched);
    // Both passes receive the same call. Only nativeToolSearch differs, so it alone decides
    // whether the call is accepted.
    server.enqueue(ScriptedResponse::json(200, responses_body(std::nullopt, {function_call("call-1", name, {{"path", "a.txt"}})})));
    OrchestratorRun run = make_run(false);
    if (!searched) {
      run.conversation_id = "c2";
      run.run_id = "run-2";
      run.context_inputs->messages[0].id = "m2";
    }
    // The snapshot is copied before the edit, and the run is then pointed at the copy, which
    // leaves the one it came with unchanged.
    auto settings = std::make_shared<settings::SettingsSnapshot>(*run.settings_snapshot);
    settings->model_endpoints[0].config_json =
        searched ? R"({"countInputTokens":false,"nativeToolSearch":true})" : R"({"countInputTokens":false})";
    run.settings_snapshot = settings;
    auto action = request_model_action(run, "Be brief.");
    if (!searched) {
      EXPECT_FALSE(action);
      continue;
    }
    ASSERT_TRUE(action) << action.error();
    const auto& calls = std::get<records::ToolCallsAction>(*action).calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool_id, "internal.files.read_file");
  }
}

}  // namespace
}  // namespace morvane::orchestrator::testing

/*
 * Checks what a model turn records and reports: error classes, token charges, tool call traces,
 * progress steps and the usage rows of process nodes. The first tests call the turn functions
 * directly with made-up values and look at the result or at the events a hub delivers. The storage
 * tests run whole turns through request_model_action against the fake server, then read the
 * database or the request body. A reply has to be enqueued before the turn that uses it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orchestrator/turn/model_errors.hpp"
#include "orchestrator/turn/model_usage.hpp"
#include "orchestrator/turn/progress_steps.hpp"
#include "orchestrator/turn/tool_call_trace.hpp"
#include "orchestrator/turn/turn_fixture.hpp"
#include "utils/sha256.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::orchestrator::testing {
namespace {

using turn::classify_model_error;

// Takes waiting events without blocking and stops at the first result that is not an event,
// whatever its cause. The cap of 64 bounds the loop, and is far above the two events expected
// here.
std::vector<events::RuntimeEvent> drain(async::BroadcastReceiver<events::RuntimeEvent>& receiver) {
  std::vector<events::RuntimeEvent> out;
  for (int i = 0; i < 64; ++i) {
    auto next = receiver.try_recv();
    if (!std::holds_alternative<events::RuntimeEvent>(next)) break;
    out.push_back(std::get<events::RuntimeEvent>(next));
  }
  return out;
}

// Phrases are matched without regard to case, as "Upstream Timed Out" shows. An error that already
// bears a class keeps it and gets no second prefix, and text with no known phrase comes back
// unchanged.
TEST(ModelErrors, ProviderFailuresFallIntoTheirClasses) {
  struct Case {
    std::string error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Request failed with HTTP 400: bad field", "input.invalid: Request failed with HTTP 400: bad field"},
      {"Upstream Timed Out", "service.unavailable: Upstream Timed Out"},
      {"This model's maximum context length", "input.invalid: This model's maximum context length"},
      {"Context Window exceeded", "input.invalid: Context Window exceeded"},
      {"input.invalid: kept", "input.invalid: kept"},
      {"operation.cancelled: stop", "operation.cancelled: stop"},
      {"context.recoverable: history changed", "context.recoverable: history changed"},
      {"something odd", "something odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_model_error(c.error), c.expected) << c.error;

  // Two things are needed at once: a phrase for status 400, and a complaint that names the stream
  // parameter, in either quote style. The last two lines each leave one of them out.
  EXPECT_TRUE(turn::is_streaming_refusal("HTTP 400: Unsupported parameter: 'stream'"));
  EXPECT_TRUE(turn::is_streaming_refusal("Bad Request: unknown parameter: \"stream\""));
  EXPECT_FALSE(turn::is_streaming_refusal("Unsupported parameter: 'stream'")) << "no 400 phrase";
  EXPECT_FALSE(turn::is_streaming_refusal("HTTP 400: unsupported parameter: 'temperature'"));
}

// A reported total wins even when it is below the input count, so 900 input with a total of 500
// charges 500. Without a total the parts are added, with the total input taken in place of the
// plain input: 120 + 30 + 5 = 155.
TEST(ModelErrors, UsageIsChargedAgainstTheLimit) {
  struct Case {
    model::ModelUsage usage;
    std::uint64_t charged;
  };
  const std::vector<Case> cases = {
      {{.input_tokens = 900, .total_tokens = 500}, 500},
      {{.input_tokens = 100, .total_input_tokens = 120, .output_tokens = 30, .reasoning_tokens = 5}, 155},
      {{}, 0},
  };
  for (const auto& c : cases) {
    records::RunSessionState state;
    // With no limit the tokens are still added to the state, but no error comes back.
    EXPECT_FALSE(turn::charge_token_usage(state, std::nullopt, c.usage));
    EXPECT_EQ(state.total_tokens_used, c.charged);
  }
  records::RunSessionState state;
  state.total_tokens_used = 999;
  // Reaching the limit is allowed: 999 + 1 = 1000 passes. The next token makes 1001 and gives the
  // error, and that charge stays in the state.
  EXPECT_FALSE(turn::charge_token_usage(state, 1000, {.total_tokens = 1}));
  auto over = turn::charge_token_usage(state, 1000, {.total_tokens = 1});
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, "budget.exceeded: token limit exceeded (used=1001, limit=1000)");
  EXPECT_EQ(state.total_tokens_used, 1001u);
}

TEST(ToolCallTrace, ArgumentsAreFingerprintedAndPreviewed) {
  EXPECT_EQ(turn::tool_arguments_hash(nlohmann::json::object()), "5477a4babbc26733");
  // The JSON library keeps object keys sorted, so the order in the source text cannot change the
  // fingerprint.
  EXPECT_EQ(turn::tool_arguments_hash(nlohmann::json::parse(R"({"b":1,"a":2})")),
            turn::tool_arguments_hash(nlohmann::json::parse(R"({"a":2,"b":1})")));

  OrchestratorRun run;
  run.run_id = "run-1";
  run.conversation_id = "c1";
  auto hub = events::new_event_hub();
  run.tool_services.event_hub = hub;
  // Subscribed before the first trace so that both events reach the receiver.
  auto receiver = hub.subscribe_runtime_events();
  const auto tool = tools::builtin_tool(tools::ToolKind::Internal, "internal.files.read_file",
                                        "internal.files.read_file", "Read", "read_only", nlohmann::json::object(),
                                        true, false);
  turn::record_tool_call_trace(run, "tool.call.started", "running", tool.id, tool, nlohmann::json::object(),
                               std::nullopt, std::nullopt);
  // Written as JSON the text gains two quotes and comes to 400 characters, more than a preview
  // holds. The preview is cut to 320 with the three dots counted in, which leaves 317 characters
  // of content.
  const std::string long_text(398, 'x');
  turn::record_tool_call_trace(run, "tool.call.failed", "failed", tool.id, tool, nlohmann::json(long_text), 12,
                               std::string("line one\nline two"));
  const auto events = drain(receiver);
  ASSERT_EQ(events.size(), 2u);
  const auto& started = events[0];
  EXPECT_EQ(started.code, "tool.call.started");
  EXPECT_EQ(started.category, "tool_call");
  EXPECT_EQ(started.attributes["argumentsHash"], "5477a4babbc26733");
  EXPECT_EQ(started.attributes["argumentsPreview"], "{}");
  // A call that has just started is not ok yet, so false does not mean failure by itself; the
  // event code tells the two apart.
  EXPECT_EQ(started.attributes["ok"], false);
  EXPECT_TRUE(started.attributes["error"].is_null());
  EXPECT_FALSE(started.duration_ms);
  EXPECT_EQ(started.attributes["serverName"], "internal");
  EXPECT_EQ(started.execution_run_id, "run-1");
  EXPECT_EQ(started.call_id, "internal.files.read_file");
  const auto& failed = events[1];
  EXPECT_EQ(failed.duration_ms, 12u);
  // The line break becomes a space, which keeps the error on one line.
  EXPECT_EQ(failed.attributes["error"], "line one line two");
  const std::string preview = failed.attributes["argumentsPreview"];
  EXPECT_EQ(preview.size(), 320u);
  EXPECT_TRUE(preview.ends_with("..."));

  // Without a hub in the run, recording does nothing and does not fail. The local hub still
  // exists, so the receiver would see an event if one were sent.
  run.tool_services.event_hub.reset();
  turn::record_tool_call_trace(run, "tool.call.started", "running", tool.id, tool, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(ProgressSteps, StartedAndFinishedStepsDescribeOneRow) {
  const auto started = turn::progress_step_started("thinking", "", "2026-01-01T00:00:00Z");
  EXPECT_EQ(started.status, "running");
  EXPECT_EQ(started.agent_name, "orchestrator");
  EXPECT_FALSE(started.finished_at);
  EXPECT_FALSE(started.tool_name);
  // The start time is handed over from the first step, since the finishing call builds a new step
  // and has no other way to know when the work began.
  const auto done = turn::progress_step_completed("thinking", "", started.started_at);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.started_at, started.started_at);
  ASSERT_TRUE(done.finished_at);
  // The times are compared as text, which works because the year comes first and smaller units
  // follow.
  EXPECT_GE(*done.finished_at, started.started_at);
  EXPECT_EQ(turn::progress_step_failed("t", "d", "x").status, "failed");
}

// The expected counts stand in the order output, reasoning, cache writes, cache reads, uncached
// input. In the first case the input includes the cached part, so 1000 - 400 = 600 is left, and
// 300 output less 100 reasoning gives 200. In the second the input is already apart from the cache
// and stays 50. In the third, reasoning exceeds output, so output stops at 0 instead of wrapping
// below it.
TEST(ModelUsage, RowCountsFollowTheProvidersCacheAccounting) {
  struct Case {
    std::string name;
    model::ModelUsage usage;
    turn::UsageRowCounts expected;
  };
  const std::vector<Case> cases = {
      {"cached input",
       {.input_tokens = 1000, .cached_input_tokens = 400, .cache_read_input_tokens = 400, .total_input_tokens = 1000,
        .output_tokens = 300, .reasoning_tokens = 100},
       {200, 100, 0, 400, 600}},
      {"separate cache writes",
       {.input_tokens = 50, .cache_creation_input_tokens = 200, .cache_creation_5m_input_tokens = 200,
        .cache_read_input_tokens = 400, .output_tokens = 120},
       {120, 0, 200, 400, 50}},
      {"reasoning above output", {.output_tokens = 10, .reasoning_tokens = 30}, {0, 30, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(turn::usage_row_counts(c.usage), c.expected) << c.name;
}

class TurnStorageTest : public ModelTurnTest {};

TEST_F(TurnStorageTest, ProcessNodeTurnStoresItsUsageRow) {
  // Rows go in from the outside inwards, because each one names a row stored before it: process,
  // version, process run, node run, execution run.
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 't', '{}', 'x', 'x')");
  exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES "
       "('p', '1', 't', '{}', 'x')");
  exec("INSERT INTO process_runs (id, process_id, process_version, status, started_at, updated_at) VALUES "
       "('pr1', 'p', '1', 'running', 'x', 'x')");
  exec("INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at) VALUES "
       "('nr1', 'pr1', 'node-a', 'Node A', 1, 'running', 'x')");
  exec("INSERT INTO execution_runs (id, process_node_run_id, status, started_at) VALUES ('run-n', 'nr1', 'running', 'x')");
  // make_run gives a chat run, and the lines below turn it into a node run. Its ids must match the
  // rows inserted above, the conversation and chat inputs are dropped, and the chat tools are
  // offered as node tools.
  OrchestratorRun run = make_run(false);
  run.run_id = "run-n";
  run.mode = RunMode::ProcessNode;
  run.process_run_id = "pr1";
  run.process_execution_id = "run-n";
  run.conversation_id.reset();
  run.context_inputs.reset();
  auto& node_catalog = run.catalog.edit();
  node_catalog.process_node_tools = node_catalog.chat_tools;
  server.enqueue(ScriptedResponse::json(
      200, responses_body("Node done", {},
                          {{"input_tokens", 1000},
                           {"input_tokens_details", {{"cached_tokens", 400}}},
                           {"output_tokens", 300},
                           {"output_tokens_details", {{"reasoning_tokens", 100}}},
                           {"total_tokens", 1300}})));
  auto action = request_model_action(run, "Do the node.");
  ASSERT_TRUE(action) << action.error();
  // The reply counts cached tokens within input and reasoning within output, so the row holds 1000
  // - 400 = 600 uncached, 400 read, 0 written, 300 - 100 = 200 output and 100 reasoning. The 1
  // after them is the model turn.
  EXPECT_EQ(text("SELECT non_cache_input_tokens || ',' || cache_read_tokens || ',' || cache_write_tokens || ',' || "
                 "output_tokens || ',' || reasoning_tokens || ',' || model_turn || ',' || "
                 "node_id || ',' || node_type || ',' || process_node_run_id || ',' || model FROM "
                 "process_model_usage_events"),
            "600,400,0,200,100,1,node-a,process,nr1,gpt-5-mini");
  // The session id is "process:" followed by run-n, which is both the run id and the execution id
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE id = 'process:run-n'"), 1);

  const model::ModelUsage usage{.input_tokens = 1000, .output_tokens = 300};
  // A chat run and a failed turn store nothing.
  OrchestratorRun chat = make_run(false);
  // The chat run has usage but no node to charge it to, and the failed node turn has no usage, so
  // the count must stay at the one row from above.
  turn::record_model_turn_usage(chat, "model.turn.completed", "completed", 1, usage, std::nullopt);
  turn::record_model_turn_usage(run, "model.turn.failed", "failed", 1, std::nullopt, std::string("boom"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM process_model_usage_events"), 1);
}

TEST_F(TurnStorageTest, TextAttachmentsReachTheRequestAndAChangedFileFailsTheTurn) {
  auto context = file_access::ensure_internal_file_folders(folder_ / "data", db());
  ASSERT_TRUE(context) << context.error();
  auto store = workspace::new_message_attachment_service(folder_ / "data", *context);
  ASSERT_TRUE(store) << store.error();
  std::filesystem::create_directories(store->files_root / "attachments" / "c1");
  // "hé\r\n" in UTF-16LE with its byte-order mark, twice ended.
  const std::string bytes("\xFF\xFE" "h\0\xE9\0\r\0\n\0\r\0\n\0", 14);
  std::ofstream(store->files_root / "attachments/c1/notes.txt", std::ios::binary) << bytes;

  records::MessageAttachmentRecord attachment;
  attachment.display_name = "notes.txt";
  attachment.media_kind = "text";
  attachment.mime_type = "text/plain";
  // Size and checksum describe the raw file, byte-order mark included, and not the decoded text.
  attachment.size_bytes = static_cast<std::int64_t>(bytes.size());
  attachment.sha256 = sha256_hex(bytes);
  attachment.relative_path = "attachments/c1/notes.txt";
  OrchestratorRun run = make_run(false);
  // The turn has to read from the same store the file was written to, as the attachment record
  // holds just a relative path.
  run.workspace_access = *store;
  run.context_inputs->messages[0].attachments.push_back(attachment);
  server.enqueue(ScriptedResponse::json(200, responses_body("Read it")));

  auto action = request_model_action(run, "Read.");
  ASSERT_TRUE(action) << action.error();
  const std::string body = server.requests().back().body;
  // The body is JSON, so a line break shows as a backslash and an n. The text arrives as UTF-8
  // without its byte-order mark, and the two line ends at its close are reduced to one.
  EXPECT_NE(body.find("--- BEGIN ATTACHMENT: notes.txt ---\\nhé\\n--- END ATTACHMENT: notes.txt ---"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Immutable attachment source: attachment:" + attachment.sha256 + ":m1"), std::string::npos);

  // A second message whose stored file changed before it was first admitted.
  add_message("c1", "m2", "2026-01-01T00:00:02Z", "user", std::nullopt, "More");
  // The copy keeps the attachment of the first message, so both messages point at the same file
  // with the old checksum.
  records::MessageRecord second = run.context_inputs->messages[0];
  second.id = "m2";
  second.content = "More";
  run.context_inputs->messages.push_back(second);
  std::ofstream(store->files_root / "attachments/c1/notes.txt", std::ios::binary) << "changed";
  // No reply is enqueued, since the turn is expected to end at the checksum check.
  auto failed = request_model_action(run, "Read.");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "context.recoverable: attachment checksum mismatch");
}

}  // namespace
}  // namespace morvane::orchestrator::testing

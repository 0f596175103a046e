/*
 * Checks execute_shared_tool_call, which runs one tool call according to the kind of its
 * descriptor, and tool_result_from_output, which brings raw outputs into one result shape. The
 * fixture sends calls through the fake runtime, so tests see both the returned result and what was
 * passed on. MCP tools end in call_tool. Agent tools end in call_agent, unless their arguments
 * carry a run-control continuation, which is either resumed or refused.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "records/a2a_run_control.hpp"
#include "tools/shared_tool_executor.hpp"
#include "tools/tool_fixtures.hpp"
#include "tools/tool_result.hpp"

namespace morvane::tools::shared_tool_executor_test {
namespace {

using nlohmann::json;

// Builds equal values on each call, so a request that has been packed and read back can be
// compared with a new one.
records::A2aRunControlRequest request() {
  records::A2aRunControlRequest r;
  r.task_id = "task-1";
  r.allowed_actions = {"approve", "reject"};
  r.raw_task = json::object();
  return r;
}

struct ExecutorFixture : ::testing::Test {
  std::shared_ptr<test::FakeRuntime> runtime = std::make_shared<test::FakeRuntime>();
  // The card says "Researcher" and the record "Research"; the summaries and errors below start
  // with the card's text.
  ToolDescriptor agent = a2a_capabilities(A2aAgentRecord{"r", "Research", std::nullopt, true},
                                          A2aAgentCardSummary{std::string("Researcher"), {}});

  ToolCallResult run(ToolDescriptor d, json arguments) {
    // The fake implements both interfaces, so it is passed once as the MCP runtime and once as the
    // agent runtime.
    return execute_shared_tool_call(runtime, runtime, SharedToolCall{std::move(d), std::move(arguments)},
                                    async::CancellationToken());
  }
};

TEST_F(ExecutorFixture, BuiltInKindsAreNotRunHere) {
  EXPECT_EQ(run(test::internal_tool("internal.files.read_file"), json::object()).error(),
            "Internal tool 'internal.files.read_file' is not wired into the shared executor yet");
  auto system = test::internal_tool("invoke_tool");
  // The helper makes an internal tool, so the kind is changed by hand to reach the system branch.
  system.kind = ToolKind::System;
  EXPECT_EQ(run(system, json::object()).error(), "System tool 'invoke_tool' is not wired into the shared executor yet");
  EXPECT_TRUE(runtime->calls().empty());
}

TEST_F(ExecutorFixture, McpResultsAreNormalizedAndSummarized) {
  runtime->mcp_answer = [](const std::string&, const json&) -> std::expected<json, std::string> {
    return json(std::string(300, 'x'));
  };
  auto out = run(test::mcp_tool("k", "S", "T"), json{{"q", 1}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(runtime->calls().at(0).name, "T");
  EXPECT_EQ(out->output["isError"], false);
  const std::string prefix = "T does things: ";
  ASSERT_TRUE(out->summary.starts_with(prefix));
  // The result text is cut to 220 characters with the dots counted in, so 217 of the 300 x's
  // remain after the prefix.
  EXPECT_EQ(out->summary.size(), prefix.size() + 220);
  EXPECT_TRUE(out->summary.ends_with("..."));

  runtime->mcp_answer = [](const std::string&, const json&) -> std::expected<json, std::string> {
    return std::unexpected("MCP server 'S' is not running");
  };
  // An error from the runtime is passed on word for word.
  EXPECT_EQ(run(test::mcp_tool("k", "S", "T"), json::object()).error(), "MCP server 'S' is not running");
}

TEST_F(ExecutorFixture, AgentTasksTakeTheUsableArguments) {
  // Optional arguments of the wrong type, here a number as context and an array as metadata, are
  // sent as null instead of failing the call. The task is trimmed to "find".
  auto out = run(agent, json{{"task", "  find  "}, {"context", 5}, {"metadata", json::array()}, {"successCriteria", "ok"}});
  ASSERT_TRUE(out) << out.error();
  const auto sent = runtime->calls().at(0).arguments;
  EXPECT_EQ(sent["task"], "find");
  EXPECT_TRUE(sent["context"].is_null());
  EXPECT_TRUE(sent["metadata"].is_null());
  EXPECT_EQ(sent["successCriteria"], "ok");
  EXPECT_EQ(out->summary, "Researcher: done: find");
  EXPECT_FALSE(out->requires_follow_up);

  // The task is the one argument that must be usable: blank, missing and non-string values are all
  // refused.
  for (const json& args : {json{{"task", "   "}}, json::object(), json{{"task", 3}}}) {
    EXPECT_EQ(run(agent, args).error(), "A2A tool calls require a non-empty 'task' argument") << args.dump();
  }
  // Still the single call from above, so the refusals came before the agent was contacted.
  EXPECT_EQ(runtime->calls().size(), 1u);
}

TEST_F(ExecutorFixture, NeedsInputCarriesTheRunControlRequest) {
  runtime->agent_answer = [](const std::string&) -> std::expected<A2aTaskOutcome, std::string> {
    return A2aTaskInputRequired{"approve the spend", request(), json::object()};
  };
  auto with_request = run(agent, json{{"task", "buy"}});
  ASSERT_TRUE(with_request);
  EXPECT_EQ(with_request->summary, "Researcher needs input: approve the spend");
  // With a request attached, the run control carries the next step, so no follow-up is asked for.
  EXPECT_FALSE(with_request->requires_follow_up);
  ASSERT_TRUE(with_request->run_control);
  EXPECT_EQ(with_request->run_control->task_id, "task-1");

  // Without a request there is nothing to approve, and the result asks for a follow-up instead.
  runtime->agent_answer = [](const std::string&) -> std::expected<A2aTaskOutcome, std::string> {
    return A2aTaskInputRequired{"which one?", std::nullopt, json::object()};
  };
  auto without = run(agent, json{{"task", "buy"}});
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->requires_follow_up);
  EXPECT_FALSE(without->run_control);
}

TEST_F(ExecutorFixture, ContinuationsResumeOnlyWithAnApprovedAction) {
  // Packs a request with no chosen action, then checks that reading it back gives an equal
  // continuation, the missing action included.
  const json pending = records::a2a_run_control_arguments({request(), std::nullopt});
  auto continuation = records::a2a_run_control_continuation_of(pending);
  ASSERT_TRUE(continuation && *continuation);
  EXPECT_EQ(**continuation, (records::A2aRunControlContinuation{request(), std::nullopt}));

  EXPECT_EQ(run(agent, pending).error(), "A trusted A2A run-control continuation is missing its approved action");
  // A malformed value under the reserved key is an error even though "task" is usable; the call
  // must not turn into a new agent task.
  auto broken = run(agent, json{{"_morvaneA2aRunControl", 5}, {"task", "go"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Invalid trusted A2A run-control continuation: ")) << broken.error();
  EXPECT_TRUE(runtime->calls().empty());

  // With an action chosen, the call goes to resume_run_control and not to call_agent.
  auto approved = run(agent, records::a2a_run_control_arguments({request(), std::string("approve")}));
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(runtime->calls().at(0).name, "resume_run_control");
  EXPECT_EQ(runtime->calls().at(0).arguments["action"], "approve");

  runtime->resume_answer = [](const std::string&) -> std::expected<A2aTaskOutcome, std::string> {
    return std::unexpected("remote gone");
  };
  auto failed = run(agent, records::a2a_run_control_arguments({request(), std::string("approve")}));
  EXPECT_EQ(failed.error(), "approved A2A continuation failed: Researcher: remote gone");
  // The first colon comes right after the 32 characters of "approved A2A continuation failed", so
  // the text before it is the same whatever the agent's name or the remote error holds.
  EXPECT_EQ(failed.error().find(':'), 32u);
}

TEST(ToolResult, OutputsTakeTheResultShape) {
  struct Case {
    json output;
    // The error flag passed in beside the output.
    bool error;
    const char* expected;
  };
  // Strings become text as they are, while numbers, null and arrays become their JSON text. An
  // object whose "content" is not an array is attached as structuredContent, so {"content":"x"} is
  // wrapped as well. An object already in the result shape is kept: a boolean isError stands even
  // against the flag, and a non-boolean such as "yes" is replaced by the flag.
  const std::vector<Case> cases = {
      {json("hi"), false, R"({"content":[{"text":"hi","type":"text"}],"isError":false})"},
      {json{{"a", 1}}, false,
       R"({"content":[{"text":"Structured result attached.","type":"text"}],"isError":false,"structuredContent":{"a":1}})"},
      {json{{"content", "x"}}, true,
       R"({"content":[{"text":"Structured result attached.","type":"text"}],"isError":true,"structuredContent":{"content":"x"}})"},
      {json(42), false, R"({"content":[{"text":"42","type":"text"}],"isError":false})"},
      {json(nullptr), false, R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
      {json::array({1, "a"}), false, R"({"content":[{"text":"[1,\"a\"]","type":"text"}],"isError":false})"},
      {json::parse(R"({"content":[],"isError":"yes","structuredContent":1})"), false,
       R"({"content":[],"isError":false,"structuredContent":1})"},
      {json::parse(R"({"content":[],"isError":"yes"})"), true, R"({"content":[],"isError":true})"},
      {json::parse(R"({"content":[],"isError":true})"), false, R"({"content":[],"isError":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_from_output(c.output, c.error).dump(), c.expected) << c.output.dump();
}

}  // namespace
}  // namespace morvane::tools::shared_tool_executor_test

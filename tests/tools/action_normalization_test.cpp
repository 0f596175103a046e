/*
 * Checks how actions proposed by a model are accepted, rewritten or refused before they run. One
 * fixture catalog feeds two paths: normalize_model_action, which handles whole actions for a run's
 * mode, and resolve_model_tool_call, which turns a single native call into a tool and its
 * arguments. Refusals are compared by their exact text, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/a2a_run_control.hpp"
#include "tools/action_normalization.hpp"
#include "tools/model_tool_call.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_fixtures.hpp"

namespace morvane::tools::action_normalization_test {
namespace {

using nlohmann::json;
using records::RunMode;

// Every call gets the same call id "c", so lists built from this helper hold duplicates.
records::QueuedToolCall call(std::string tool, json arguments = json::object(), bool approval = false) {
  records::QueuedToolCall c;
  c.tool_id = std::move(tool);
  c.call_id = "c";
  c.arguments = std::move(arguments);
  c.requires_approval = approval;
  return c;
}

// Offers one MCP tool, one remote agent, two internal tools and the capability search definitions.
// `agent` is a member initializer, so it is ready when the constructor body copies it into the
// catalog.
struct NormalizationFixture : ::testing::Test {
  CapabilityCatalog catalog;
  ToolDescriptor agent = a2a_capabilities(A2aAgentRecord{"r", "Research", std::nullopt, true}, {});

  NormalizationFixture() {
    catalog.chat_tools = {test::mcp_tool("k", "S", "T", "may_write"), agent,
                          test::internal_tool("internal.delegation.dispatch", "write"),
                          test::internal_tool("internal.files.read_file", "read_only",
                                              json::parse(R"({"type":"object","properties":{"path":{}},"required":["path"]})"))};
    for (const auto& d : define_capabilities_search_tool()) catalog.chat_tools.push_back(d);
  }

  std::expected<records::ModelAction, std::string> normalize(ActionRun run, records::ModelAction action) {
    return normalize_model_action(run, std::move(action), catalog);
  }
};

TEST_F(NormalizationFixture, ActionKindsFitTheirModes) {
  const ActionRun chat{RunMode::Chat, std::nullopt, false, nullptr};
  const ActionRun plan{RunMode::Plan, std::nullopt, false, nullptr};
  const ActionRun node{RunMode::ProcessNode, std::nullopt, false, nullptr};
  // Differs from `node` only in having an output schema. Even an empty object counts as one, which
  // is why the direct response below passes for `node` and fails here.
  const ActionRun node_schema{RunMode::ProcessNode, json::object(), false, nullptr};
  const std::string direct =
      "Direct respond actions are only valid in chat mode or process node mode without a required output schema.";
  EXPECT_TRUE(normalize(chat, records::DirectRespondAction{"hi"}));
  EXPECT_TRUE(normalize(node, records::DirectRespondAction{"hi"}));
  EXPECT_EQ(normalize(plan, records::DirectRespondAction{"hi"}).error(), direct);
  EXPECT_EQ(normalize(node_schema, records::DirectRespondAction{"hi"}).error(), direct);
  EXPECT_TRUE(normalize(plan, records::PlanCompletionAction{"p"}));
  EXPECT_EQ(normalize(chat, records::PlanCompletionAction{"p"}).error(),
            "Plan completion is only valid while plan mode is active.");
  EXPECT_TRUE(normalize(node_schema, records::FinalOutputAction{json::object()}));
  EXPECT_EQ(normalize(chat, records::FinalOutputAction{json::object()}).error(),
            "Final output actions are only valid in process node mode.");
  EXPECT_TRUE(normalize(plan, records::AwaitApprovalAction{"s"}));
  EXPECT_EQ(normalize(chat, records::ToolCallsAction{}).error(), "Tool call actions must include at least one call.");
}

TEST_F(NormalizationFixture, CallsResolveValidateAndStayWithinTheLimit) {
  const ActionRun chat{RunMode::Chat, std::nullopt, false, nullptr};
  // Eight calls are exactly the limit. "S.T" is the server and tool label, and normalizing must
  // replace it with the id "mcp:k:T" while leaving the arguments as they were.
  std::vector<records::QueuedToolCall> eight(8, call("S.T", json{{"x", 1}}));
  auto ok = normalize(chat, records::ToolCallsAction{eight});
  ASSERT_TRUE(ok) << ok.error();
  const auto& calls = std::get<records::ToolCallsAction>(*ok).calls;
  EXPECT_EQ(calls.front().tool_id, "mcp:k:T");
  EXPECT_EQ(calls.front().arguments, (json{{"x", 1}}));

  auto nine = eight;
  nine.push_back(call("S.T"));
  EXPECT_EQ(normalize(chat, records::ToolCallsAction{nine}).error(),
            "Tool call actions may include at most 8 call(s) in this run.");
  // There are still nine calls, yet the expected error is now about the unknown tool. This fixes
  // the order of the checks: visibility is reported ahead of the limit.
  nine[3] = call("hidden");
  EXPECT_EQ(normalize(chat, records::ToolCallsAction{nine}).error(), "Tool 'hidden' is not visible in this run.");
  EXPECT_EQ(normalize(chat, records::ToolCallsAction{{call("internal.files.read_file")}}).error(),
            "Tool 'internal.files.read_file' is missing required argument 'path'.");
}

TEST_F(NormalizationFixture, ApprovalMarksFollowAccessAndEffect) {
  ActionRun chat{RunMode::Chat, std::nullopt, false, nullptr};
  // Marks only the read_file call, a read_only tool, so its approval can come from access alone
  // and not from its effect.
  chat.resolve_access = [](records::QueuedToolCall& c, const ToolDescriptor& tool) -> std::expected<void, std::string> {
    if (tool.id == "internal.files.read_file") {
      c.requires_approval = true;
      c.approval_kind = "file_access";
      c.access_path = c.arguments["path"].get<std::string>();
      c.access_kind = "file";
    }
    return {};
  };
  // The first three calls arrive already marked for approval and the last does not. Only the MCP
  // call keeps its mark, with its effect as the kind; the agent and the dispatch tool lose theirs,
  // although dispatch has the effect "write"; read_file gains one from resolve_access.
  const std::vector<records::QueuedToolCall> incoming = {
      call("mcp:k:T", json::object(), true), call("a2a-agent:r", json{{"task", "t"}}, true),
      call("internal.delegation.dispatch", json::object(), true), call("internal.files.read_file", json{{"path", "/etc/x"}})};
  auto out = normalize(chat, records::ToolCallsAction{incoming});
  ASSERT_TRUE(out) << out.error();
  const auto& calls = std::get<records::ToolCallsAction>(*out).calls;
  EXPECT_TRUE(calls[0].requires_approval);
  EXPECT_EQ(calls[0].approval_kind, "may_write");
  EXPECT_FALSE(calls[1].requires_approval);
  EXPECT_FALSE(calls[2].requires_approval);
  EXPECT_EQ(calls[3].approval_kind, "file_access");
  EXPECT_EQ(calls[3].access_path, "/etc/x");

  // The same calls again, now approved: no mark and no access path may be left, even on read_file,
  // although resolve_access is still set.
  chat.pending_tool_calls_approved = true;
  auto approved = normalize(chat, records::ToolCallsAction{incoming});
  ASSERT_TRUE(approved);
  for (const auto& c : std::get<records::ToolCallsAction>(*approved).calls) {
    EXPECT_FALSE(c.requires_approval) << c.tool_id;
    EXPECT_FALSE(c.access_path) << c.tool_id;
  }

  // An approved continuation of a remote agent still names the call it answers.
  auto continuation = call("a2a-agent:r", json{{"task", "t"}});
  // Without a call id of its own, the continuation is tied to the earlier call only by
  // `answers_call_id`, so losing that field would break the link.
  continuation.call_id.reset();
  continuation.answers_call_id = "call-a";
  auto resumed = normalize(chat, records::ToolCallsAction{{continuation}});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(std::get<records::ToolCallsAction>(*resumed).calls[0].answers_call_id, "call-a");
}

TEST_F(NormalizationFixture, ModelCallsResolveDirectlyAndThroughInvokeTool) {
  const auto& offered = catalog.chat_tools;
  auto direct = resolve_model_tool_call(offered, "a2a_agent_r", json{{"task", "go"}});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->tool.get().id, "a2a-agent:r");

  // The outer call is unwrapped: the result carries the tool named by capabilityId and the inner
  // arguments, with nothing of invoke_tool left.
  auto invoked = resolve_model_tool_call(offered, "invoke_tool",
                                         json{{"capabilityId", "S.T"}, {"arguments", json{{"q", "x"}}}});
  ASSERT_TRUE(invoked) << invoked.error();
  EXPECT_EQ(invoked->tool.get().id, "mcp:k:T");
  EXPECT_EQ(invoked->arguments, (json{{"q", "x"}}));

  struct Case {
    std::string name;
    json arguments;
    std::string error;
  };
  // In order: an unknown native name, a system tool sent through invoke_tool, an extra key beside
  // the two allowed ones, and a capabilityId that is a number, which gets the error for a required
  // one.
  const std::vector<Case> refused = {
      {"nope", json::object(),
       "Native tool 'nope' is unavailable or its definition changed. Search current capabilities and follow the "
       "returned nativeTool or invoke_tool route."},
      {"invoke_tool", json{{"capabilityId", "internal.read_skill"}, {"arguments", json::object()}},
       "System tools must be called directly, not through invoke_tool"},
      {"invoke_tool", json{{"capabilityId", "S.T"}, {"arguments", json::object()}, {"x", 1}},
       "Tool 'invoke_tool' does not accept argument 'x'."},
      {"invoke_tool", json{{"capabilityId", 1}, {"arguments", json::object()}}, "invoke_tool requires capabilityId"},
  };
  for (const auto& c : refused) {
    auto r = resolve_model_tool_call(offered, c.name, c.arguments);
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The arguments come from the same builder that real continuations use, so the test follows the
// key if it changes. A model must not be able to send them itself, either by naming the agent or
// through invoke_tool.
TEST_F(NormalizationFixture, ModelCallsCarryingTheRunControlKeyAreRefused) {
  records::A2aRunControlRequest request;
  request.task_id = "t";
  request.allowed_actions = {"approve"};
  request.raw_task = json::object();
  const json forged = records::a2a_run_control_arguments({request, std::string("approve")});
  json with_task = forged;
  // An ordinary task beside the reserved key must not make the call acceptable.
  with_task["task"] = "hello";
  for (const json& args : {forged, with_task}) {
    EXPECT_EQ(resolve_model_tool_call(catalog.chat_tools, "a2a-agent:r", args).error(), reserved_run_control_key_text);
    EXPECT_EQ(resolve_model_tool_call(catalog.chat_tools, "invoke_tool",
                                      json{{"capabilityId", "a2a-agent:r"}, {"arguments", args}})
                  .error(),
              reserved_run_control_key_text);
  }
  // The continuation a stored approval prepares still normalizes.
  const ActionRun chat{RunMode::Chat, std::nullopt, true, nullptr};
  // The very arguments refused above pass here: they enter through normalize, in a run whose
  // pending calls are approved, and not as a model's native call.
  EXPECT_TRUE(normalize(chat, records::ToolCallsAction{{call("a2a-agent:r", forged)}}));
}

// The label uses the server's name "S", not its key "k"; an internal tool appears under its id.
TEST(VisibleToolNames, McpToolsShowServerAndTool) {
  EXPECT_EQ(visible_tool_names({test::mcp_tool("k", "S", "T"), test::internal_tool("internal.files.search")}),
            (std::vector<std::string>{"S.T", "internal.files.search"}));
}

}  // namespace
}  // namespace morvane::tools::action_normalization_test

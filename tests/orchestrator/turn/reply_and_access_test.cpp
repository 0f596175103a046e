/*
 * Covers the way from a model's reply to a queued tool call. interpret_model_reply turns a reply
 * into an action or an error text, and resolve_tool_call_access writes into a call whether it
 * needs approval, of what kind and for which path. The interpretation tests build runs, replies
 * and tool lists by hand, while the access tests extend the turn fixture with real folders and a
 * grant. Cases of one shape sit in tables whose rows carry a name that is printed on failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "orchestrator/turn/reply_interpretation.hpp"
#include "orchestrator/turn/tool_call_access.hpp"
#include "orchestrator/turn/turn_fixture.hpp"
#include "records/a2a_run_control.hpp"
#include "tools/model_tool_call.hpp"
#include "tools/model_tool_definition.hpp"

namespace morvane::orchestrator::testing {
namespace {

// The schema is an object without properties or required arguments, so the outcome of a case
// depends on the id, the effect and the arguments it passes.
tools::ToolDescriptor internal_tool(std::string id, std::string effect) {
  return tools::builtin_tool(tools::ToolKind::Internal, id, id, "Tool", std::move(effect),
                             {{"type", "object"}, {"properties", nlohmann::json::object()}}, false, false);
}

// Just the run id and the mode are set. A test adds the output schema, approval state or
// configuration it is about.
OrchestratorRun bare_run(RunMode mode) {
  OrchestratorRun run;
  run.run_id = "run-1";
  run.mode = mode;
  return run;
}

// The tools a reply may call in these tests. final_response is left out on purpose of the list's
// general use, so a test of a structured node run must append it.
std::vector<tools::ToolDescriptor> offered_tools() {
  std::vector<tools::ToolDescriptor> tools = tools::define_capabilities_search_tool();
  tools.push_back(tools::define_invoke_tool());
  // The loop may move the descriptors out, because the temporary list lives until the loop ends
  // and nobody else reads it.
  for (auto& tool : tools::define_file_tools()) tools.push_back(std::move(tool));
  tools.push_back(internal_tool("internal.workspace.write_file", "write"));
  return tools;
}

model::ModelTurnResponse reply(std::optional<std::string> text, std::vector<model::ModelToolCall> calls = {}) {
  model::ModelTurnResponse out;
  out.text = std::move(text);
  out.tool_calls = std::move(calls);
  return out;
}

model::ModelToolCall named(std::string name, nlohmann::json args = nlohmann::json::object(),
                           std::optional<std::string> id = std::nullopt) {
  return model::ModelToolCall{std::move(name), std::move(id), std::nullopt, std::move(args)};
}

// Success becomes an empty string, so a reply that is accepted by mistake shows as a mismatch with
// the expected text. It also avoids reading error() from an expected that holds a value, which is
// undefined.
std::string error_of(const std::expected<records::ModelAction, std::string>& action) {
  return action ? std::string() : action.error();
}

TEST(ReplyInterpretation, RepliesThatCannotBeReadFailWithTheirTexts) {
  const nlohmann::json schema{{"type", "object"}};
  OrchestratorRun node = bare_run(RunMode::ProcessNode);
  node.output_schema = schema;
  std::vector<tools::ToolDescriptor> node_tools = offered_tools();
  node_tools.push_back(turn::final_response_descriptor(schema));
  struct Case {
    std::string name;
    // Points at one of the two runs above, which must outlive the table. The address is used again
    // below to choose the tool list.
    const OrchestratorRun* run;
    model::ModelTurnResponse reply;
    std::string error;
  };
  const OrchestratorRun chat = bare_run(RunMode::Chat);
  // Two final_response calls break both the rule of being called alone and that of being called
  // once, and the row fixes which text wins: the one about calling it at most once. The row with
  // unreadable arguments keeps the raw text as a JSON string and sets the call's last field to
  // true.
  const std::vector<Case> cases = {
      {"blank chat text", &chat, reply(" \n\t "), "Action field 'assistant_text' must be non-empty."},
      {"no text at all", &chat, reply(std::nullopt), "Model response had no output text."},
      {"final_response in a chat", &chat, reply(std::nullopt, {named("final_response")}),
       "final_response is only available during structured process node runs."},
      {"final_response with another call", &node, reply(std::nullopt, {named("final_response"), named("internal.files.search", {{"query", "a"}})}),
       "final_response must be called by itself after all other required tool calls are complete."},
      {"two final_response calls", &node, reply(std::nullopt, {named("final_response"), named("final_response")}),
       "final_response may be called at most once in a model turn."},
      {"invoke_tool on a system tool", &chat,
       reply(std::nullopt, {named("invoke_tool", {{"capabilityId", "invoke_tool"}, {"arguments", nlohmann::json::object()}})}),
       "System tools must be called directly, not through invoke_tool"},
      {"invoke_tool without arguments", &chat,
       reply(std::nullopt, {named("invoke_tool", {{"capabilityId", "internal.files.search"}})}),
       "Tool 'invoke_tool' is missing required argument 'arguments'."},
      {"arguments that are not JSON", &chat,
       reply(std::nullopt, {model::ModelToolCall{"internal.files.search", std::nullopt, std::nullopt,
                                                 nlohmann::json("{q"), true}}),
       "The arguments of the call to tool 'internal.files.search' were not valid JSON. Call it again with a JSON "
       "object."},
      {"unknown tool", &chat, reply(std::nullopt, {named("nowhere")}),
       "Native tool 'nowhere' is unavailable or its definition changed. Search current capabilities and follow the "
       "returned nativeTool or invoke_tool route."},
  };
  // Rows that point at node are read with the list that contains final_response, the others with
  // the plain list.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(turn::interpret_model_reply(c.reply, *c.run, c.run == &node ? node_tools : offered_tools())),
              c.error)
        << c.name;
}

TEST(ReplyInterpretation, ModesReadTheirActions) {
  // The surrounding blanks and the line break are trimmed from the plan, but its heading mark
  // stays.
  auto plan = turn::interpret_model_reply(reply("  # Plan\n"), bare_run(RunMode::Plan), offered_tools());
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::get<records::PlanCompletionAction>(*plan).plan_markdown, "# Plan");

  OrchestratorRun node = bare_run(RunMode::ProcessNode);
  node.output_schema = nlohmann::json{{"type", "object"}};
  // This list has no final_response, so the node's output has to come from the text: the code
  // fence is taken off and the JSON inside it is parsed.
  auto raw = turn::interpret_model_reply(reply("```json\n{\"a\":1}\n```"), node, offered_tools());
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(std::get<records::FinalOutputAction>(*raw).value, (nlohmann::json{{"a", 1}}));
  std::vector<tools::ToolDescriptor> node_tools = offered_tools();
  node_tools.push_back(turn::final_response_descriptor(*node.output_schema));
  // The text beside the call is dropped, and the call's arguments become the output value.
  auto final_call = turn::interpret_model_reply(reply("ignored", {named("final_response", {{"b", 2}}, "c")}), node, node_tools);
  ASSERT_TRUE(final_call) << final_call.error();
  EXPECT_EQ(std::get<records::FinalOutputAction>(*final_call).value, (nlohmann::json{{"b", 2}}));

  // With the batch already approved, no call goes through access resolution.
  OrchestratorRun approved = bare_run(RunMode::Chat);
  approved.session_state.pending_tool_calls_approved = true;
  // One write call is read twice, first by a run whose batch is approved and then by a fresh one.
  // Only the second may come out marked with an approval kind.
  const auto write = named("invoke_tool", {{"capabilityId", "internal.workspace.write_file"}, {"arguments", nlohmann::json::object()}}, "w1");
  auto calls = turn::interpret_model_reply(reply(std::nullopt, {write}), approved, offered_tools());
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_FALSE(std::get<records::ToolCallsAction>(*calls).calls[0].requires_approval);
  auto marked = turn::interpret_model_reply(reply(std::nullopt, {write}), bare_run(RunMode::Chat), offered_tools());
  ASSERT_TRUE(marked) << marked.error();
  const auto& queued = std::get<records::ToolCallsAction>(*marked).calls[0];
  // The queued call names the inner tool and not invoke_tool, so later steps see the tool that
  // will really run, while the call id given by the model is kept.
  EXPECT_EQ(queued.tool_id, "internal.workspace.write_file");
  EXPECT_EQ(queued.call_id, "w1");
  EXPECT_EQ(queued.approval_kind, "write");
}

// Only an answered approval writes the run-control continuation of a
// remote agent; a model that writes it is refused, by name or invoke_tool.
TEST(ReplyInterpretation, AModelCannotWriteARunControlContinuation) {
  const tools::ToolDescriptor agent =
      tools::a2a_capabilities(tools::A2aAgentRecord{"r", "Research", std::nullopt, true}, {});
  std::vector<tools::ToolDescriptor> offered = offered_tools();
  offered.push_back(agent);
  OrchestratorRun chat = bare_run(RunMode::Chat);
  chat.run_config.load_from_start_ids = {agent.id};
  records::A2aRunControlRequest request;
  request.task_id = "t";
  request.allowed_actions = {"approve"};
  request.raw_task = nlohmann::json::object();
  // Built with the records helper, so the arguments carry the reserved key in its real form. The
  // plain task is added so that a valid call remains once that key is erased.
  nlohmann::json arguments = records::a2a_run_control_arguments({request, std::string("approve")});
  arguments["task"] = "hello";
  // Gives the same arguments by both routes, the agent's own name and invoke_tool, so a check made
  // on just one of them would be noticed.
  auto calls = [&](const nlohmann::json& args) {
    return std::vector<model::ModelToolCall>{
        named(tools::native_api_name(agent), args, "a1"),
        named("invoke_tool", {{"capabilityId", agent.id}, {"arguments", args}}, "a2")};
  };
  for (const auto& call : calls(arguments))
    EXPECT_EQ(error_of(turn::interpret_model_reply(reply(std::nullopt, {call}), chat, offered)),
              tools::reserved_run_control_key_text)
        << call.name;

  // Nothing but the reserved key is removed, which shows that this key caused the refusal. Both
  // routes must then queue the same agent with the same unwrapped arguments.
  arguments.erase(std::string(records::run_control_arguments_key));
  for (const auto& call : calls(arguments)) {
    auto read = turn::interpret_model_reply(reply(std::nullopt, {call}), chat, offered);
    ASSERT_TRUE(read) << call.name << ": " << read.error();
    const auto& queued = std::get<records::ToolCallsAction>(*read).calls.at(0);
    EXPECT_EQ(queued.tool_id, agent.id) << call.name;
    EXPECT_EQ(queued.arguments, (nlohmann::json{{"task", "hello"}})) << call.name;
  }
}

// Adds a folder outside the run's files folder to the turn fixture. Its subfolder granted is
// covered by a temporary folder grant of the Delete tier, while the parent is covered by none, so
// one tree serves both the allowed and the refused cases. The base SetUp has to run first because
// the database, the folder and make_run come from it, and TearDown goes the other way round.
class ToolCallAccessTest : public ModelTurnTest {
 protected:
  void SetUp() override {
    ModelTurnTest::SetUp();
    std::random_device seed;
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    outside = std::filesystem::temp_directory_path() / ("morvane-access-" + std::to_string(seed()));
    std::filesystem::create_directories(outside / "granted");
    std::ofstream(outside / "granted" / "a.txt") << "a";
    auto context = file_access::ensure_internal_file_folders(folder_ / "data", db());
    // A fatal check, since the context is dereferenced two lines further down.
    ASSERT_TRUE(context) << context.error();
    run = make_run(false);
    run.file_access_context = *context;
    run.session_state.temporary_file_access_grants = {
        {(outside / "granted").string(), "folder", records::FileAccessTier::Delete}};
  }
  void TearDown() override {
    std::filesystem::remove_all(outside);
    ModelTurnTest::TearDown();
  }

  // Resolution writes its verdict into the call it is given, so the helper returns that call for
  // the test to read. It expects success; a case that should fail has to call
  // resolve_tool_call_access itself.
  records::QueuedToolCall resolve(const tools::ToolDescriptor& tool, nlohmann::json args, const OrchestratorRun& in) {
    records::QueuedToolCall call;
    call.tool_id = tool.id;
    call.arguments = std::move(args);
    auto done = turn::resolve_tool_call_access(in, tool, call);
    EXPECT_TRUE(done) << done.error();
    return call;
  }

  std::filesystem::path outside;
  OrchestratorRun run;
};

TEST_F(ToolCallAccessTest, LocalPathsNeedAGrantAndEffectsNeedConsent) {
  const std::string granted = (outside / "granted").string();
  const std::string other = outside.string();
  struct Case {
    std::string name;
    tools::ToolDescriptor tool;
    nlohmann::json args;
    std::optional<std::string> kind;  // none: runs at once
    // The path that lacks a grant. It stays empty when the question is about the tool's effect, or
    // when nothing is asked.
    std::optional<std::string> path;
    std::optional<std::string> access_kind;
  };
  // A missing grant is reported before the effect: the move is destructive, yet it asks for
  // file_access. Its source lies in the granted folder, so the path named is the destination. The
  // new file shows that the call carries the file's path while the access kind is folder. A patch
  // counts by its content, so deleting a file makes a write tool destructive, whereas a write
  // below /threads/current runs at once.
  const std::vector<Case> cases = {
      {"granted read", internal_tool("internal.files.read_file", "read_only"), {{"path", granted + "/a.txt"}}, {}, {}, {}},
      {"workspace path below the current thread", internal_tool("internal.workspace.write_file", "write"),
       {{"path", "/threads/current/x.txt"}}, {}, {}, {}},
      {"new file outside any grant", internal_tool("internal.workspace.write_file", "write"),
       {{"path", other + "/new.txt"}}, "file_access", other + "/new.txt", "folder"},
      {"move from a granted folder to an ungranted one", internal_tool("internal.workspace.move_file", "destructive"),
       {{"path", granted + "/a.txt"}, {"destinationPath", other + "/b.txt"}}, "file_access", other + "/b.txt", "folder"},
      {"pdf attachment uri", internal_tool("internal.pdf.read_pages", "read_only"),
       {{"path", "morvane-file://c1/att"}}, {}, {}, {}},
      {"process workspace patch deleting a file", internal_tool("internal.workspace.apply_patch", "write"),
       {{"patch", "*** Begin Patch\n*** Delete File: /processes/p/x.txt\n*** End Patch"}}, "destructive", {}, {}},
      {"mcp-like write without auto allow", internal_tool("internal.notes.create", "write"), nlohmann::json::object(),
       "write", {}, {}},
  };
  for (const auto& c : cases) {
    const auto call = resolve(c.tool, c.args, run);
    // An approval kind and the approval flag must go together, so an empty kind in the table also
    // means that the flag is off.
    EXPECT_EQ(call.requires_approval, c.kind.has_value()) << c.name;
    EXPECT_EQ(call.approval_kind, c.kind) << c.name;
    EXPECT_EQ(call.access_path, c.path) << c.name;
    EXPECT_EQ(call.access_kind, c.access_kind) << c.name;
  }

  // Without a file access context a local read is judged by its effect only.
  OrchestratorRun closed = make_run(false);
  EXPECT_FALSE(resolve(internal_tool("internal.files.read_file", "read_only"), {{"path", other + "/x"}}, closed)
                   .requires_approval);
  // A destructive tool listed only for writes still asks.
  closed.run_config.auto_allow_write_ids = {"internal.x.delete_all"};
  EXPECT_EQ(resolve(internal_tool("internal.x.delete_all", "destructive"), {}, closed).approval_kind, "destructive");
  // Consent is tied to the effect: the same id in the destructive list lets the same call through,
  // which the write list did not.
  closed.run_config.auto_allow_destructive_ids = {"internal.x.delete_all"};
  EXPECT_FALSE(resolve(internal_tool("internal.x.delete_all", "destructive"), {}, closed).requires_approval);

  // This call has no patch argument at all. Without the patch its paths and deletions cannot be
  // known, so resolution returns an error and does not fall back to asking by effect.
  records::QueuedToolCall patch;
  patch.tool_id = "internal.workspace.apply_patch";
  auto refused = turn::resolve_tool_call_access(run, internal_tool("internal.workspace.apply_patch", "write"), patch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "apply_patch requires patch.");
}

// An absolute path into the files folder gets the verdict of the workspace it lies in. It never
// asks for file access, so what counts is the effect of the tool and whether the path stays within
// the conversation's own folder.
TEST_F(ToolCallAccessTest, AbsolutePathsIntoTheFilesFolderAreJudgedAsWorkspacePaths) {
  const std::string files = run.file_access_context->files_root.string();
  // c1 is the conversation of the fixture's run, so this is its own folder and c2 belongs to
  // another one.
  const std::string own = files + "/workspace/c1";
  const std::string other = files + "/workspace/c2";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(other);
  // Gives the update row a file that holds the line its patch removes.
  std::ofstream(other + "/n.txt") << "n";
  struct Case {
    std::string name;
    tools::ToolDescriptor tool;
    nlohmann::json args;
    std::optional<std::string> kind;  // none: runs at once
  };
  // The end marker follows the body directly, so each body has to finish with a line break of its
  // own.
  const auto patch = [](const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch"; };
  // Changes within the own folder run at once, and so does a read from another conversation.
  // Changes elsewhere ask by effect, with a deletion in a patch raised to destructive. Removing
  // the own folder as a whole still asks, as does removing a folder above it. A move depends on
  // both ends: the source in c1 needs no consent, but the destination in c2 does. The relative
  // name x.txt is taken as lying in the own folder.
  const std::vector<Case> cases = {
      {"write in the conversation's own folder", internal_tool("internal.workspace.write_file", "write"),
       {{"path", own + "/x.txt"}}, {}},
      {"patch adding to its own folder", internal_tool("internal.workspace.apply_patch", "write"),
       {{"patch", patch("*** Add File: " + own + "/y.txt\n+y\n")}}, {}},
      {"read of another conversation's file", internal_tool("internal.files.read_file", "read_only"),
       {{"path", other + "/n.txt"}}, {}},
      {"patch of another conversation's file", internal_tool("internal.workspace.apply_patch", "write"),
       {{"patch", patch("*** Update File: " + other + "/n.txt\n@@\n-n\n+m\n")}}, "write"},
      {"patch deleting another conversation's file", internal_tool("internal.workspace.apply_patch", "write"),
       {{"patch", patch("*** Delete File: " + other + "/n.txt\n")}}, "destructive"},
      {"delete of the own folder as a whole", internal_tool("internal.workspace.delete_folder", "destructive"),
       {{"path", own}, {"recursive", true}}, "destructive"},
      {"delete of every workspace", internal_tool("internal.workspace.delete_folder", "destructive"),
       {{"path", files + "/workspace"}, {"recursive", true}}, "destructive"},
      {"delete of the files folder", internal_tool("internal.workspace.delete_folder", "destructive"),
       {{"path", files}, {"recursive", true}}, "destructive"},
      {"create in the skills", internal_tool("internal.workspace.create_file", "write"),
       {{"path", files + "/skills/s/SKILL.md"}}, "write"},
      {"write in a process workspace", internal_tool("internal.workspace.write_file", "write"),
       {{"path", files + "/processes/p/x.txt"}}, "write"},
      {"move out of its own folder into another", internal_tool("internal.workspace.move_file", "write"),
       {{"path", own + "/x.txt"}, {"destinationPath", other + "/x.txt"}}, "write"},
      {"logical move into another thread", internal_tool("internal.workspace.move_file", "write"),
       {{"path", "/threads/current/x.txt"}, {"destinationPath", "/threads/c2/x.txt"}}, "write"},
      {"relative rename stays in its own folder", internal_tool("internal.workspace.rename_file", "write"),
       {{"path", "x.txt"}, {"newName", "y.txt"}}, {}},
  };
  for (const auto& c : cases) {
    const auto call = resolve(c.tool, c.args, run);
    EXPECT_EQ(call.approval_kind, c.kind) << c.name;
    // Even the rows that need approval must name no path, since the question there is about the
    // effect and not about a missing grant.
    EXPECT_EQ(call.access_path, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace morvane::orchestrator::testing

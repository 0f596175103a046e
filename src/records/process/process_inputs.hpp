/*
 * Declares the argument records that process commands and tools are read into, with their JSON
 * keys beside them. Boards arrive in two ways: whole, as a snapshot whose node settings are
 * settled while it is read, or as a batch of small edit commands. In a batch, the "kind" key
 * selects one alternative of a variant, and the commands keep the order in which they were sent.
 * The run launches are separate records that share several keys but differ in what must be given.
 * Ids are plain text here, so finding the process, node or thread is left to the code that takes
 * the record.
 */
#pragma once

// The inputs of the process commands and tools: drafts, groups, edit
// batches, run launches and the process tools' arguments. Read only.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/process/process_board.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

// Carries a whole board and no base revision, in contrast to ProcessEditRequest, which carries
// changes and the revision they start from.
struct ProcessDraftUpsert {
  std::optional<std::string> id;
  std::optional<std::string> group_id;
  std::string title;
  ProcessBoardSnapshot snapshot;
};

inline auto json_record(json::Of<ProcessDraftUpsert>) {
  using R = ProcessDraftUpsert;
  // Reading "snapshot" runs the settings codecs of the board's nodes, so a file access list that
  // fails its check is reported here, before any draft code runs.
  return json::record<R>("ProcessDraftUpsert", json::field(&R::id, "id"), json::field(&R::group_id, "groupId"),
                         json::field(&R::title, "title"), json::field(&R::snapshot, "snapshot"));
}

// Names the source by id and carries no board. Title and group are optional, so the code that
// makes the copy has to choose values when they are empty.
struct DuplicateProcessInput {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> group_id;
};

inline auto json_record(json::Of<DuplicateProcessInput>) {
  using R = DuplicateProcessInput;
  return json::record<R>("DuplicateProcessInput", json::field(&R::id, "id"), json::field(&R::title, "title"),
                         json::field(&R::group_id, "groupId"));
}

// Has no id member, unlike the rename input, so a caller has no way to propose one.
struct ProcessGroupCreateInput {
  std::string name;
};

inline auto json_record(json::Of<ProcessGroupCreateInput>) {
  return json::record<ProcessGroupCreateInput>("ProcessGroupCreateInput",
                                               json::field(&ProcessGroupCreateInput::name, "name"));
}

struct ProcessGroupRenameInput {
  std::string id;
  std::string name;
};

inline auto json_record(json::Of<ProcessGroupRenameInput>) {
  using R = ProcessGroupRenameInput;
  return json::record<R>("ProcessGroupRenameInput", json::field(&R::id, "id"), json::field(&R::name, "name"));
}

// The edit commands of a batch; "node" and "edge" stay trees until applied.
struct MoveNodeCommand {
  std::string node_id;
  // Signed and of the same width as the position in FlowNodeRecord, so a move can go left of or
  // above the origin and is stored without narrowing.
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const MoveNodeCommand&, const MoveNodeCommand&) = default;
};
struct ResizeNodeCommand {
  std::string node_id;
  // Unsigned, so a negative size cannot be held. FlowNodeRecord has no size members, so a size
  // cannot be copied into it the way a position can.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ResizeNodeCommand&, const ResizeNodeCommand&) = default;
};
struct UpsertNodeCommand {
  // Kept as a tree, so the shape of the node is not checked when the batch is read; whoever
  // applies the command has to read it as a node and handle failure. Holding the tree by value is
  // why this header needs the full nlohmann header and not just the forward declarations.
  nlohmann::json node;
  // nlohmann::json keeps object keys sorted, so key order makes no difference to equality; the
  // order of list items does.
  friend bool operator==(const UpsertNodeCommand&, const UpsertNodeCommand&) = default;
};
struct RemoveNodeCommand {
  std::string node_id;
  friend bool operator==(const RemoveNodeCommand&, const RemoveNodeCommand&) = default;
};
struct UpsertEdgeCommand {
  // As with a node, any JSON value can be held here until the command is applied.
  nlohmann::json edge;
  friend bool operator==(const UpsertEdgeCommand&, const UpsertEdgeCommand&) = default;
};
struct RemoveEdgeCommand {
  std::string edge_id;
  friend bool operator==(const RemoveEdgeCommand&, const RemoveEdgeCommand&) = default;
};
// The one command that concerns the process itself and not a node or an edge.
struct SetTitleCommand {
  std::string title;
  friend bool operator==(const SetTitleCommand&, const SetTitleCommand&) = default;
};

inline auto json_record(json::Of<MoveNodeCommand>) {
  using R = MoveNodeCommand;
  // strict() is set on each command as well as on the request, so a "width" sent along with a move
  // is refused and not silently ignored. All of a move's keys must be given: there is no way to
  // change x alone.
  return json::record<R>("MoveNode", json::field(&R::node_id, "nodeId"), json::field(&R::x, "x"),
                         json::field(&R::y, "y"))
      .strict();
}
inline auto json_record(json::Of<ResizeNodeCommand>) {
  using R = ResizeNodeCommand;
  // Width and height go together; to change one, the caller sends the other again as it was.
  return json::record<R>("ResizeNode", json::field(&R::node_id, "nodeId"), json::field(&R::width, "width"),
                         json::field(&R::height, "height"))
      .strict();
}
inline auto json_record(json::Of<UpsertNodeCommand>) {
  return json::record<UpsertNodeCommand>("UpsertNode", json::field(&UpsertNodeCommand::node, "node")).strict();
}
inline auto json_record(json::Of<RemoveNodeCommand>) {
  return json::record<RemoveNodeCommand>("RemoveNode", json::field(&RemoveNodeCommand::node_id, "nodeId")).strict();
}
inline auto json_record(json::Of<UpsertEdgeCommand>) {
  return json::record<UpsertEdgeCommand>("UpsertEdge", json::field(&UpsertEdgeCommand::edge, "edge")).strict();
}
inline auto json_record(json::Of<RemoveEdgeCommand>) {
  return json::record<RemoveEdgeCommand>("RemoveEdge", json::field(&RemoveEdgeCommand::edge_id, "edgeId")).strict();
}
inline auto json_record(json::Of<SetTitleCommand>) {
  return json::record<SetTitleCommand>("SetTitle", json::field(&SetTitleCommand::title, "title")).strict();
}

// A type of its own, and not an alias of the variant, so that json_tagged can be found for it by
// argument type. The inherited constructors let a single command convert straight to this type.
// One built without arguments holds the first alternative, a MoveNodeCommand with an empty node
// id.
struct ProcessEditCommand : std::variant<MoveNodeCommand, ResizeNodeCommand, UpsertNodeCommand, RemoveNodeCommand,
                                         UpsertEdgeCommand, RemoveEdgeCommand, SetTitleCommand> {
  using variant::variant;
  friend bool operator==(const ProcessEditCommand&, const ProcessEditCommand&) = default;
};

// Kinds match the variant's alternatives by position: "moveNode" is 0 and gives MoveNodeCommand,
// "removeNode" is 3 and gives RemoveNodeCommand. Both lists must be changed together; a new
// command put in the middle of just one would make later kinds read as the wrong command.
constexpr auto json_tagged(json::Of<ProcessEditCommand>) {
  return json::tagged<ProcessEditCommand>(
      "ProcessEditCommand", "kind",
      {"moveNode", "resizeNode", "upsertNode", "removeNode", "upsertEdge", "removeEdge", "setTitle"});
}

// Unknown keys are refused: a misspelt key must not be dropped from a batch.
struct ProcessEditRequest {
  std::string process_id;
  // The draft revision the changes were made on, of the same type as ProcessDraftRecord::revision.
  // A batch made on revision 7 sends 7, which lets the code that applies it tell whether the draft
  // has moved on.
  std::uint64_t base_revision = 0;
  // Also a member of ProcessEditResult, so an answer can be matched to its batch.
  std::string idempotency_key;
  // Order matters: a node and then an edge that ends at it is a different batch from the edge
  // first. An empty list is not refused by this record.
  std::vector<ProcessEditCommand> commands;
};

inline auto json_record(json::Of<ProcessEditRequest>) {
  using R = ProcessEditRequest;
  return json::record<R>("ProcessEditRequest", json::field(&R::process_id, "processId"),
                         json::field(&R::base_revision, "baseRevision"),
                         json::field(&R::idempotency_key, "idempotencyKey"), json::field(&R::commands, "commands"))
      .strict();
}

// Strict like the request, so a key added to the answer must be added here before it can be read.
struct ProcessEditResult {
  std::string process_id;
  std::uint64_t revision = 0;
  std::string idempotency_key;
  std::uint32_t applied_command_count = 0;

  friend bool operator==(const ProcessEditResult&, const ProcessEditResult&) = default;
};

inline auto json_record(json::Of<ProcessEditResult>) {
  using R = ProcessEditResult;
  return json::record<R>("ProcessEditResult", json::field(&R::process_id, "processId"),
                         json::field(&R::revision, "revision"), json::field(&R::idempotency_key, "idempotencyKey"),
                         json::field(&R::applied_command_count, "appliedCommandCount"))
      .strict();
}

struct BackendProcessPublishResponse {
  std::string id;
};

inline auto json_record(json::Of<BackendProcessPublishResponse>) {
  // Takes just the id from the answer. Without strict(), other keys in it do not make the read
  // fail.
  return json::record<BackendProcessPublishResponse>("BackendProcessPublishResponse",
                                                     json::field(&BackendProcessPublishResponse::id, "id"));
}

// Run launches. Free values ("startInputValues", "inputValues") are kept whole.
struct StartProcessRunInput {
  std::string workspace_thread_id;
  std::string process_id;
  // Empty when the caller names no version; which one then runs is decided by the launch code.
  std::optional<std::string> process_version;
  // The optional around the tree keeps "no values given" apart from a given empty object.
  std::optional<nlohmann::json> start_input_values;
  std::optional<std::string> trigger_event_id;
};

inline auto json_record(json::Of<StartProcessRunInput>) {
  using R = StartProcessRunInput;
  return json::record<R>("StartProcessRunInput", json::field(&R::workspace_thread_id, "workspaceThreadId"),
                         json::field(&R::process_id, "processId"), json::field(&R::process_version, "processVersion"),
                         json::field(&R::start_input_values, "startInputValues").or_default(),
                         json::field(&R::trigger_event_id, "triggerEventId").or_default());
}

// A binding of a trigger to a process, as the bind command gives it. The
// policy is any text here; saving checks it.
struct TriggerBindingSaveInput {
  std::optional<std::string> id;
  std::string trigger_id;
  std::string process_id;
  std::optional<std::string> process_version;
  std::optional<nlohmann::json> start_input_values;
  std::string concurrency_policy;
  bool enabled = true;
};

inline auto json_record(json::Of<TriggerBindingSaveInput>) {
  using R = TriggerBindingSaveInput;
  // "concurrencyPolicy" has to be given here, while BindingArgs falls back to "queue". "enabled"
  // may be left out and then reads as true.
  return json::record<R>("TriggerBindingSaveInput", json::field(&R::id, "id"), json::field(&R::trigger_id, "triggerId"),
                         json::field(&R::process_id, "processId"), json::field(&R::process_version, "processVersion"),
                         json::field(&R::start_input_values, "startInputValues").or_default(),
                         json::field(&R::concurrency_policy, "concurrencyPolicy"),
                         json::field(&R::enabled, "enabled").or_default(true));
}

// One binding of the trigger tools' "bindings" list; the tool's trigger gives
// the trigger id, and such a binding has no start input values.
struct BindingArgs {
  std::optional<std::string> id;
  std::string process_id;
  std::optional<std::string> process_version;
  std::string concurrency_policy = "queue";
  bool enabled = true;
};

inline auto json_record(json::Of<BindingArgs>) {
  using R = BindingArgs;
  // The fallbacks repeat the member initializers, and the two must stay equal: otherwise a binding
  // read without "concurrencyPolicy" would differ from one built in code.
  return json::record<R>("BindingArgs", json::field(&R::id, "id"), json::field(&R::process_id, "processId"),
                         json::field(&R::process_version, "processVersion"),
                         json::field(&R::concurrency_policy, "concurrencyPolicy").or_default("queue"),
                         json::field(&R::enabled, "enabled").or_default(true));
}

// Names a source thread where StartProcessRunInput names a workspace thread, and has no trigger
// event.
struct StartProcessRunFromThreadInput {
  std::string source_thread_id;
  std::string process_id;
  std::optional<std::string> process_version;
  std::optional<nlohmann::json> start_input_values;
};

inline auto json_record(json::Of<StartProcessRunFromThreadInput>) {
  using R = StartProcessRunFromThreadInput;
  return json::record<R>("StartProcessRunFromThreadInput", json::field(&R::source_thread_id, "sourceThreadId"),
                         json::field(&R::process_id, "processId"), json::field(&R::process_version, "processVersion"),
                         json::field(&R::start_input_values, "startInputValues").or_default());
}

// The launch without any thread id, so code shared with the other launches cannot count on having
// one.
struct StartDetachedProcessRunInput {
  std::string process_id;
  std::optional<std::string> process_version;
  std::optional<nlohmann::json> start_input_values;
  std::optional<std::string> model_endpoint_resource_id;
  std::optional<std::string> quality_step_id;
  std::optional<std::string> quality_case_id;
};

inline auto json_record(json::Of<StartDetachedProcessRunInput>) {
  using R = StartDetachedProcessRunInput;
  // The endpoint and both quality ids are independent: each may be left out without regard to the
  // others, so a step id can arrive without a case id.
  return json::record<R>("StartDetachedProcessRunInput", json::field(&R::process_id, "processId"),
                         json::field(&R::process_version, "processVersion"),
                         json::field(&R::start_input_values, "startInputValues").or_default(),
                         json::field(&R::model_endpoint_resource_id, "modelEndpointResourceId").or_default(),
                         json::field(&R::quality_step_id, "qualityStepId").or_default(),
                         json::field(&R::quality_case_id, "qualityCaseId").or_default());
}

struct RunQualityNodeStepInput {
  std::string process_id;
  std::optional<std::string> process_version;
  // Required, since this input is about one node and not a whole process.
  std::string node_id;
  std::optional<nlohmann::json> input_values;
  std::optional<std::string> model_endpoint_resource_id;
  std::optional<std::string> quality_step_id;
  std::optional<std::string> quality_case_id;
};

inline auto json_record(json::Of<RunQualityNodeStepInput>) {
  using R = RunQualityNodeStepInput;
  // The values come under "inputValues" here, not "startInputValues" as in the launches above.
  return json::record<R>("RunQualityNodeStepInput", json::field(&R::process_id, "processId"),
                         json::field(&R::process_version, "processVersion"), json::field(&R::node_id, "nodeId"),
                         json::field(&R::input_values, "inputValues").or_default(),
                         json::field(&R::model_endpoint_resource_id, "modelEndpointResourceId").or_default(),
                         json::field(&R::quality_step_id, "qualityStepId").or_default(),
                         json::field(&R::quality_case_id, "qualityCaseId").or_default());
}

// The process tools' arguments ("SearchArgs" is the search tool's).
struct ProcessSearchArgs {
  std::vector<std::string> words;
  // Empty means the caller set no limit, which differs from a given 0.
  std::optional<std::uint64_t> max_results;
};

inline auto json_record(json::Of<ProcessSearchArgs>) {
  using R = ProcessSearchArgs;
  // Both keys may be missing, so {} reads as no words and no limit; the search has to cope with an
  // empty word list.
  return json::record<R>("SearchArgs", json::field(&R::words, "words").or_default(),
                         json::field(&R::max_results, "maxResults").or_default());
}

struct ProcessIdArgs {
  std::string process_id;
  std::optional<std::string> version;
};

inline auto json_record(json::Of<ProcessIdArgs>) {
  using R = ProcessIdArgs;
  // The version key is "version" here, while the run launches use "processVersion".
  return json::record<R>("ProcessIdArgs", json::field(&R::process_id, "processId"), json::field(&R::version, "version"));
}

// No process id is taken, so the caller cannot choose one, in contrast to the draft upsert with
// its optional id.
struct CreateArgs {
  std::string title;
  std::optional<std::string> group_id;
  ProcessBoardSnapshot snapshot;
};

inline auto json_record(json::Of<CreateArgs>) {
  using R = CreateArgs;
  return json::record<R>("CreateArgs", json::field(&R::title, "title"), json::field(&R::group_id, "groupId"),
                         json::field(&R::snapshot, "snapshot"));
}

// Title and board have no fallback and nothing can be marked as unchanged, so a caller who wants
// to alter one node still sends the whole board.
struct UpdateArgs {
  std::string process_id;
  std::string title;
  std::optional<std::string> group_id;
  ProcessBoardSnapshot snapshot;
};

inline auto json_record(json::Of<UpdateArgs>) {
  using R = UpdateArgs;
  return json::record<R>("UpdateArgs", json::field(&R::process_id, "processId"), json::field(&R::title, "title"),
                         json::field(&R::group_id, "groupId"), json::field(&R::snapshot, "snapshot"));
}

}  // namespace morvane::records

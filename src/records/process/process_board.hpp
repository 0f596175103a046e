/*
 * Declares the records that make up a process graph, each paired with a json_record function that
 * ties its members to JSON keys. Agent steps and decisions come in two forms: a raw one, whose
 * context mode may be missing, and a settled one, whose mode has a value. The from_raw functions
 * turn the first into the second, and the Codec specializations at the end make that step part of
 * JSON reading, so boards hold settled settings. Edges and input references name nodes by id text,
 * and nothing in these types checks that such an id exists on the board.
 */
#pragma once

// The process board: nodes, edges, input and output fields, input references
// and the settings of each kind of node, in the forms that drafts, published
// versions, the editing commands and the process tools share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_access/process_file_access.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::json {
// Forward declarations are enough because the Codec specializations below take these types by
// reference; the full JSON reader and writer stay out of every file that includes this header.
template <class T>
struct Codec;
struct Node;
struct ReadCtx;
struct ReadFailure;
class TextWriter;
}  // namespace morvane::json

namespace morvane::records {

using json::ProcessContextMode;
using model::AgentConfigRecord;

// Compare these with a std::string such as FlowNodeRecord::id; == between two plain pointers would
// compare addresses, not text.
inline constexpr const char* kStartNodeId = "terminal-start";
inline constexpr const char* kStopNodeId = "terminal-stop";

// One typed value a process takes or a node produces; "object" fields nest.
struct IoFieldRecord {
  std::string id;
  std::string name;
  std::string data_type;
  bool is_array = false;
  bool required = true;
  std::string description;
  // A vector of the type still being defined, which std::vector allows. The type sets no limit on
  // depth, so code that walks the children has to recurse.
  std::vector<IoFieldRecord> children;

  // Compares the children too, level by level, and their order counts.
  friend bool operator==(const IoFieldRecord&, const IoFieldRecord&) = default;
};

inline auto json_record(json::Of<IoFieldRecord>) {
  using R = IoFieldRecord;
  // A field read without "required" counts as required, in line with the member's initializer.
  // "isArray" has no fallback, although its member starts as false.
  return json::record<R>("IoFieldRecord", json::field(&R::id, "id"), json::field(&R::name, "name"),
                         json::field(&R::data_type, "dataType"), json::field(&R::is_array, "isArray"),
                         json::field(&R::required, "required").or_default(true),
                         json::field(&R::description, "description").or_default(),
                         json::field(&R::children, "children").or_default());
}

// Names one output field of an upstream node.
struct ProcessInputRefRecord {
  std::string id;
  // Node id and output id are needed together to find the source. Both are copies of text, so a
  // change to the source node leaves this reference as it was.
  std::string source_node_id;
  std::string source_output_id;
  std::string name;
  std::string description;
  bool required = true;

  friend bool operator==(const ProcessInputRefRecord&, const ProcessInputRefRecord&) = default;
};

inline auto json_record(json::Of<ProcessInputRefRecord>) {
  using R = ProcessInputRefRecord;
  // The label texts may be left out, but the reference's own id and both source ids may not.
  return json::record<R>("ProcessInputRefRecord", json::field(&R::id, "id"),
                         json::field(&R::source_node_id, "sourceNodeId"),
                         json::field(&R::source_output_id, "sourceOutputId"), json::field(&R::name, "name").or_default(),
                         json::field(&R::description, "description").or_default(),
                         json::field(&R::required, "required").or_default(true));
}

// A mode left out settles to inputs when there are references, else none.
ProcessContextMode settle_context_mode(std::optional<ProcessContextMode> mode, std::size_t input_count);

// A directed link from one node to another, with an anchor name for each end. Equality covers the
// id as well, so two edges that join the same anchors still differ when their ids do.
struct FlowEdgeRecord {
  std::string id;
  std::string from;
  std::string to;
  std::string from_anchor;
  std::string to_anchor;
  std::optional<std::string> label;

  friend bool operator==(const FlowEdgeRecord&, const FlowEdgeRecord&) = default;
};

inline auto json_record(json::Of<FlowEdgeRecord>) {
  using R = FlowEdgeRecord;
  return json::record<R>("FlowEdgeRecord", json::field(&R::id, "id"), json::field(&R::from, "from"),
                         json::field(&R::to, "to"), json::field(&R::from_anchor, "fromAnchor"),
                         json::field(&R::to_anchor, "toAnchor"), json::field(&R::label, "label"));
}

// Used twice: as the fallback when a raw agent step has no "skillConfig", and as the initializer
// of the settled record. Keeping both on this one function means a step read from JSON and one
// built in code start alike.
inline AgentConfigRecord default_skill_config() { return AgentConfigRecord{.mode = "blacklist", .items = {}}; }

// Settings of an agent step as read, before settling.
struct RawProcessNodeSettingsRecord {
  std::optional<file_access::ProcessFileAccess> file_access;
  std::vector<ProcessInputRefRecord> inputs;
  // Empty means the mode was left out, which is not the same as a given None. With two inputs an
  // empty mode settles to inputs; with zero it settles to none.
  std::optional<ProcessContextMode> context_mode;
  std::vector<IoFieldRecord> outputs;
  std::string description;
  std::optional<std::string> model_endpoint_id;
  AgentConfigRecord mcp_config;
  AgentConfigRecord a2a_config;
  AgentConfigRecord skill_config;
  std::vector<std::string> auto_allow_write_ids;
  std::vector<std::string> auto_allow_destructive_ids;
};

// The optional fields ahead of "description" may be left off the positional
// form too: its length errors name the required fields only.
inline auto json_record(json::Of<RawProcessNodeSettingsRecord>) {
  using R = RawProcessNodeSettingsRecord;
  // Field order is part of the format, because the positional form fills fields by place:
  // "fileAccess" is at 0, "inputs" at 1, "contextMode" at 2, "outputs" at 3 and "description" at
  // 4. A field inserted at 1 would push "inputs" to 2 and make positional data land in the wrong
  // members.
  return json::record<R>(
      "RawProcessNodeSettingsRecord", json::field(&R::file_access, "fileAccess").or_default(),
      json::field(&R::inputs, "inputs").or_default(), json::field(&R::context_mode, "contextMode").or_default(),
      json::field(&R::outputs, "outputs").or_default(), json::field(&R::description, "description"),
      json::field(&R::model_endpoint_id, "modelEndpointId").or_default(), json::field(&R::mcp_config, "mcpConfig"),
      json::field(&R::a2a_config, "a2aConfig"),
      json::field(&R::skill_config, "skillConfig").or_default(default_skill_config()),
      json::field(&R::auto_allow_write_ids, "autoAllowWriteIds").or_default(),
      json::field(&R::auto_allow_destructive_ids, "autoAllowDestructiveIds").or_default());
}

// Settled settings of an agent step: the only form held and written.
struct ProcessNodeSettingsRecord {
  std::optional<file_access::ProcessFileAccess> file_access;
  std::vector<ProcessInputRefRecord> inputs;
  // No longer optional, so code that holds a settled record need not work out a missing mode
  // again.
  ProcessContextMode context_mode = ProcessContextMode::None;
  std::vector<IoFieldRecord> outputs;
  std::string description;
  std::optional<std::string> model_endpoint_id;
  AgentConfigRecord mcp_config;
  AgentConfigRecord a2a_config;
  AgentConfigRecord skill_config = default_skill_config();
  std::vector<std::string> auto_allow_write_ids;
  std::vector<std::string> auto_allow_destructive_ids;

  friend bool operator==(const ProcessNodeSettingsRecord&, const ProcessNodeSettingsRecord&) = default;
};

inline auto json_record(json::Of<ProcessNodeSettingsRecord>) {
  using R = ProcessNodeSettingsRecord;
  // Holds the same eleven keys in the same order as the raw record, without the fallbacks, which
  // belong to reading. A key added to one listing has to be added to the other, or it would be
  // read and then lost on writing. "fileAccess" is the one key left out when unset.
  return json::record<R>(
      "ProcessNodeSettingsRecord", json::field(&R::file_access, "fileAccess").skip_if_absent(),
      json::field(&R::inputs, "inputs"), json::field(&R::context_mode, "contextMode"),
      json::field(&R::outputs, "outputs"), json::field(&R::description, "description"),
      json::field(&R::model_endpoint_id, "modelEndpointId"), json::field(&R::mcp_config, "mcpConfig"),
      json::field(&R::a2a_config, "a2aConfig"), json::field(&R::skill_config, "skillConfig"),
      json::field(&R::auto_allow_write_ids, "autoAllowWriteIds"),
      json::field(&R::auto_allow_destructive_ids, "autoAllowDestructiveIds"));
}

// Checks the file access list, settles the mode and trims the endpoint id.
std::expected<ProcessNodeSettingsRecord, std::string> process_node_settings_from_raw(RawProcessNodeSettingsRecord raw);

// These inputs are typed fields, whereas the inputs of agent steps and decisions are references to
// upstream outputs. There is no context mode to settle, hence no raw form.
struct StartNodeSettingsRecord {
  std::vector<IoFieldRecord> inputs;

  friend bool operator==(const StartNodeSettingsRecord&, const StartNodeSettingsRecord&) = default;
};

inline auto json_record(json::Of<StartNodeSettingsRecord>) {
  using R = StartNodeSettingsRecord;
  return json::record<R>("StartNodeSettingsRecord", json::field(&R::inputs, "inputs").or_default());
}

struct RawDecisionNodeSettingsRecord {
  std::vector<ProcessInputRefRecord> inputs;
  std::optional<ProcessContextMode> context_mode;
  std::string description;
  bool human_approval = false;
};

inline auto json_record(json::Of<RawDecisionNodeSettingsRecord>) {
  using R = RawDecisionNodeSettingsRecord;
  // "humanApproval" must be given; the member's false only serves records built in code.
  // "description" may be missing here, while an agent step requires it.
  return json::record<R>("RawDecisionNodeSettingsRecord", json::field(&R::inputs, "inputs").or_default(),
                         json::field(&R::context_mode, "contextMode").or_default(),
                         json::field(&R::description, "description").or_default(),
                         json::field(&R::human_approval, "humanApproval"));
}

struct DecisionNodeSettingsRecord {
  std::vector<ProcessInputRefRecord> inputs;
  // Filled from the raw mode and the number of inputs, so it should be set through
  // decision_node_settings_from_raw and not by copying members one by one.
  ProcessContextMode context_mode = ProcessContextMode::None;
  std::string description;
  bool human_approval = false;

  friend bool operator==(const DecisionNodeSettingsRecord&, const DecisionNodeSettingsRecord&) = default;
};

inline auto json_record(json::Of<DecisionNodeSettingsRecord>) {
  using R = DecisionNodeSettingsRecord;
  return json::record<R>("DecisionNodeSettingsRecord", json::field(&R::inputs, "inputs"),
                         json::field(&R::context_mode, "contextMode"), json::field(&R::description, "description"),
                         json::field(&R::human_approval, "humanApproval"));
}

// Returns the record itself and not an expected: unlike the agent step's conversion, this one has
// no error to report. The raw record is taken by value, so a caller can move it in.
DecisionNodeSettingsRecord decision_node_settings_from_raw(RawDecisionNodeSettingsRecord raw);

struct SubProcessNodeSettingsRecord {
  std::string process_id;
  std::string payload_json = "{}";  // JSON text, kept unparsed

  friend bool operator==(const SubProcessNodeSettingsRecord&, const SubProcessNodeSettingsRecord&) = default;
};

inline auto json_record(json::Of<SubProcessNodeSettingsRecord>) {
  using R = SubProcessNodeSettingsRecord;
  // A missing "processId" reads as an empty id, which later code has to allow for. A missing
  // payload reads as "{}", but a given text is stored without parsing, so malformed JSON gets
  // through to whoever parses it.
  return json::record<R>("SubProcessNodeSettingsRecord", json::field(&R::process_id, "processId").or_default(),
                         json::field(&R::payload_json, "payloadJson").or_default(std::string("{}")));
}

// One node; "type" is free text ("terminal", "process", "decision", "sub_process").
struct FlowNodeRecord {
  std::string id;
  std::string type;
  std::string label;
  std::int64_t x = 0;
  std::int64_t y = 0;
  // Nothing ties these four to the node's type: a node may hold none or several. Code that picks
  // one by type must check that it is set before using it.
  std::optional<ProcessNodeSettingsRecord> process_settings;
  std::optional<DecisionNodeSettingsRecord> decision_settings;
  std::optional<SubProcessNodeSettingsRecord> sub_process_settings;
  std::optional<StartNodeSettingsRecord> start_settings;

  friend bool operator==(const FlowNodeRecord&, const FlowNodeRecord&) = default;
};

inline auto json_record(json::Of<FlowNodeRecord>) {
  using R = FlowNodeRecord;
  // "startSettings" has an explicit fallback, unlike the three settings before it.
  return json::record<R>("FlowNodeRecord", json::field(&R::id, "id"), json::field(&R::type, "type"),
                         json::field(&R::label, "label"), json::field(&R::x, "x"), json::field(&R::y, "y"),
                         json::field(&R::process_settings, "processSettings"),
                         json::field(&R::decision_settings, "decisionSettings"),
                         json::field(&R::sub_process_settings, "subProcessSettings"),
                         json::field(&R::start_settings, "startSettings").or_default());
}

struct ProcessBoardSnapshot {
  std::vector<FlowNodeRecord> nodes;
  std::vector<FlowEdgeRecord> edges;

  // Lists are compared in order, so the same nodes in another order make an unequal board.
  friend bool operator==(const ProcessBoardSnapshot&, const ProcessBoardSnapshot&) = default;
};

inline auto json_record(json::Of<ProcessBoardSnapshot>) {
  using R = ProcessBoardSnapshot;
  // Both lists may be left out, so {} reads as an empty board.
  return json::record<R>("ProcessBoardSnapshot", json::field(&R::nodes, "nodes").or_default(),
                         json::field(&R::edges, "edges").or_default());
}

}  // namespace morvane::records

namespace morvane::json {

// Read in the raw forms and settled at once.
template <>
struct Codec<records::ProcessNodeSettingsRecord> {
  static std::string expecting();
  // Fails for bad settings as well as for bad JSON, since process_node_settings_from_raw can
  // return an error.
  static bool read(const Node& n, records::ProcessNodeSettingsRecord& out, const ReadCtx& ctx, ReadFailure& f);
  static void write(const records::ProcessNodeSettingsRecord& v, TextWriter& w);
  static nlohmann::json to_value(const records::ProcessNodeSettingsRecord& v);
};

// C++ requires an explicit specialization to be declared before its first use. Keeping it in the
// record's own header ensures that whoever can name the record also sees this Codec.
template <>
struct Codec<records::DecisionNodeSettingsRecord> {
  static std::string expecting();
  static bool read(const Node& n, records::DecisionNodeSettingsRecord& out, const ReadCtx& ctx, ReadFailure& f);
  static void write(const records::DecisionNodeSettingsRecord& v, TextWriter& w);
  static nlohmann::json to_value(const records::DecisionNodeSettingsRecord& v);
};

}  // namespace morvane::json

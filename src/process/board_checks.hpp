#pragma once

// The rules a process board must meet: the capability settings that every
// stored draft passes, the whole-board check that publishing applies, and
// the graph queries the checks share with the runner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/process/process_board.hpp"
#include "records/process/process_run_state.hpp"

namespace morvane::process {

inline constexpr std::size_t kMaxBoardFileAccessEntries = 512;

inline constexpr const char* kMissingTerminals = "Processes must contain Start and Stop terminals";
inline constexpr const char* kSeveralStarts = "Process has more than one Start node: '{}' and '{}'";
inline constexpr const char* kDanglingEdges = "Process contains dangling edges";
inline constexpr const char* kUncontrolledCycle = "Process contains a cycle without a decision-controlled exit";
inline constexpr const char* kTooManyFileAccessEntries = "A process can contain at most 512 file access entries.";
inline constexpr const char* kDuplicateStartInputs = "Start node has duplicate input names after normalization.";
inline constexpr const char* kDistinctAnchors = "Decision branches must use distinct outgoing anchors";
inline constexpr const char* kBlankFieldName = "Process output '{}' must have a non-empty name.";
inline constexpr const char* kProcessNodeMissingSettings = "Process node '{}' is missing settings";
inline constexpr const char* kDuplicateOutputs = "Process node '{}' has duplicate output names after normalization.";
inline constexpr const char* kEmptyWhitelist =
    "Process node '{}' has an empty {} whitelist; select at least one capability or use an empty blacklist for "
    "'All available'.";
inline constexpr const char* kBadFilterMode = "Process node '{}' {} filter mode must be 'whitelist' or 'blacklist', got '{}'.";
inline constexpr const char* kDecisionMissingSettings = "Decision node '{}' is missing settings";
inline constexpr const char* kDecisionWithoutBranches = "Decision node '{}' must have outgoing branches";
inline constexpr const char* kSubProcessMissingSettings = "Sub-process node '{}' is missing settings";
inline constexpr const char* kSubProcessWithoutProcess = "Sub-process node '{}' must select a process";
inline constexpr const char* kSubProcessBadPayload = "Sub-process node '{}' has invalid payload JSON: {}";

// Runs of white space made one space, ends dropped, letters lowered.
std::string normalize_field_name(std::string_view name);

// The fields other nodes' inputs may name: the Start inputs, a node's process
// outputs, the fixed fields of sub-process and decision nodes.
std::vector<records::IoFieldRecord> node_io_fields(const records::FlowNodeRecord& node);

// File access lists, the 512-entry total and each process node's filters.
std::optional<std::string> validate_node_capability_settings(const records::ProcessBoardSnapshot& board);

// Everything a board must meet to be published; the first failure.
std::optional<std::string> validate_process_board(const records::ProcessBoardSnapshot& board);

// The branches leaving a decision node, in board order of its edges.
std::expected<std::vector<records::ManualGateBranchRecord>, std::string> check_decision_branch_anchors(
    const records::ProcessBoardSnapshot& board, std::string_view node_id);

// A cycle must pass through a decision node.
std::optional<std::string> check_decision_controlled_cycles(const records::ProcessBoardSnapshot& board);

// "Empty process board" or "{} block{} - {} link{}"; terminals are not blocks.
std::string process_preview_text(const records::ProcessBoardSnapshot& board);

}  // namespace morvane::process

#pragma once

// The context a process node or a decision gate receives from the run so far.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/process/process_board.hpp"
#include "records/process/process_run_state.hpp"

namespace morvane::process {

inline constexpr const char* kMissingUpstreamNode = "Missing upstream node for '{}'";
inline constexpr const char* kMissingUpstreamOutput = "Missing upstream output definition for '{}'";

// "none": {}; "all": the run's messages and artifacts; "inputs": each
// reference's upstream value under its name (references without a value yet
// are left out).
std::expected<nlohmann::json, std::string> build_node_prompt_inputs(
    records::ProcessContextMode mode, const std::vector<records::ProcessInputRefRecord>& inputs,
    const records::ProcessCheckpoint& checkpoint, const std::vector<records::FlowNodeRecord>& nodes);

}  // namespace morvane::process

#pragma once

// A sub-process node's dispatch: the attempt and the parent's trigger event
// before the child starts, and the completed dispatch node run after.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "records/process/process_board.hpp"
#include "records/process/process_run_state.hpp"

namespace morvane::process {

inline constexpr const char* kOpPrepareSubProcess = "process.sub_process.prepare";
inline constexpr const char* kOpPersistDispatch = "process.sub_process.persist_dispatch";
inline constexpr const char* kSubProcessDispatched = "Sub-process dispatched";

struct SubProcessPreparation {
  std::int64_t attempt = 1;
  std::optional<std::string> trigger_event_id;
};

struct SubProcessDispatch {
  std::string run_id;
  records::ProcessBoardSnapshot snapshot;
  std::string node_id;
  std::string node_label;
  std::string input_json;
  std::string output_json;
  std::string started_at;
  std::string finished_at;
  records::ProcessCheckpoint checkpoint;
  std::int64_t attempt = 1;
};

std::expected<SubProcessPreparation, std::string> prepare_sub_process(const db::DbHandle& db,
                                                                      const std::string& run_id,
                                                                      const std::string& node_id);

// The node run, then the parent moved to the node's first successor; a parent
// that has ended meanwhile keeps its row.
std::expected<void, std::string> persist_sub_process_dispatch(const db::DbHandle& db, SubProcessDispatch dispatch);

}  // namespace morvane::process

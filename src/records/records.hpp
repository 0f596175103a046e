#pragma once

// The shared records of the agent loop: what a run keeps between iterations
// and across restarts, what a conversation keeps between runs, pending
// approvals, the journal's memory and progress records, the engine's run
// forms and the payloads of the run events sent to the front end. Each family
// lives in its own header; this one gathers them.

#include "records/a2a_run_control.hpp"
#include "records/active_task.hpp"
#include "records/approval_details.hpp"
#include "records/approval_payload.hpp"
#include "records/checkpoint_records.hpp"
#include "records/command_inputs.hpp"
#include "records/compaction_summary_metadata.hpp"
#include "records/conversation_runtime_state.hpp"
#include "records/frontend_event_payloads.hpp"
#include "records/journal_progress.hpp"
#include "records/message_attachment_draft.hpp"
#include "records/message_record.hpp"
#include "records/model_action.hpp"
#include "records/model_output_json.hpp"
#include "records/planner_memory.hpp"
#include "records/queued_tool_call.hpp"
#include "records/reattached_context_block.hpp"
#include "records/run_modes.hpp"
#include "records/run_outcome.hpp"
#include "records/run_session_state.hpp"
#include "records/process/process.hpp"

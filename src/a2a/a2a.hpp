#pragma once

// Remote agents reached over A2A: their records, validation, storage, card
// discovery, runtime and the operations the commands call. Callers use
// these headers only.

#include "a2a/a2a_agent_operations.hpp"  // A2aService, a2a_upsert, a2a_start_agent_by_id, listings
#include "a2a/a2a_records.hpp"           // A2aAgentUpsert, A2aAgentRecord, A2aAgentCardSummary, A2aRuntimeStatus
#include "a2a/a2a_rpc.hpp"               // a2a_rpc, a2a_get_task, a2a_cancel_task
#include "a2a/a2a_run_control_request.hpp"  // parse_run_control_part
#include "a2a/a2a_runtime.hpp"           // A2aRuntime
#include "a2a/a2a_storage.hpp"           // the a2a_agents table
#include "a2a/a2a_task_model.hpp"        // A2aTaskSnapshot, classify_task_state, RemoteTaskOutcome
#include "a2a/a2a_tool_runtime.hpp"      // A2aToolRuntime: remote agents in runs
#include "a2a/a2a_validation.hpp"        // validate_a2a_agent_upsert, check_a2a_url
#include "a2a/agent_card.hpp"            // fetch_agent_card, check_security_schemes, validate_agent_card
#include "a2a/card_reader.hpp"           // read_agent_card
#include "a2a/jsonrpc_error.hpp"         // kReplyByteLimit, jsonrpc_error_code
#include "a2a/remote_task.hpp"           // build_a2a_message, interpret_remote_task
#include "a2a/run_control_decision.hpp"  // texts of A2aRuntime::resume_run_control
#include "a2a/task_stream.hpp"           // subscribe_to_task
#include "a2a/task_stream_events.hpp"    // A2aStreamReader, parse_subscribe_event

#pragma once

// Remote agents reached over A2A: their records, validation, storage, card
// discovery, runtime and the operations the commands call. Callers use
// these headers only.

#include "a2a/a2a_agent_operations.hpp"  // A2aService, a2a_upsert, a2a_start_agent_by_id, listings
#include "a2a/a2a_records.hpp"           // A2aAgentUpsert, A2aAgentRecord, A2aAgentCardSummary, A2aRuntimeStatus
#include "a2a/a2a_runtime.hpp"           // A2aRuntime
#include "a2a/a2a_storage.hpp"           // the a2a_agents table
#include "a2a/a2a_validation.hpp"        // validate_a2a_agent_upsert, check_a2a_url
#include "a2a/agent_card.hpp"            // fetch_agent_card, check_security_schemes, validate_agent_card

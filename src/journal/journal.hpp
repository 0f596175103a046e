#pragma once

// The run journal: the append-only, checksummed history of every agent
// session, from which provider requests are rebuilt and through which a tool's
// effect happens at most once. Callers use these headers only.

#include "journal/admission.hpp"        // admitting a turn's events
#include "journal/call_cancellation.hpp" // calls closed without running
#include "journal/codecs.hpp"           // session text forms and checksums
#include "journal/compaction.hpp"       // history compacted into a new epoch
#include "journal/context_reads.hpp"    // reads while a turn is prepared
#include "journal/dispatch.hpp"         // provider requests and responses
#include "journal/epoch_provider_request.hpp" // the provider request of an epoch's turn
#include "journal/epoch_request.hpp"    // an epoch's request, compaction budget
#include "journal/epoch_transition.hpp" // new epoch on a configuration change
#include "journal/event_text.hpp"       // events as plain text for a model
#include "journal/operations.hpp"       // op keys and the storage path
#include "journal/payloads.hpp"         // media payload store
#include "journal/provider_history.hpp" // configuration hash, provider history
#include "journal/read_reuse.hpp"       // repeated reads within a turn
#include "journal/result_presentation.hpp" // tool results shown to the model
#include "journal/result_replacement.hpp" // a call's result replaced by a later one
#include "journal/session_events.hpp"   // sessions, append, replay
#include "journal/session_export.hpp"   // per-session export rows
#include "journal/session_key.hpp"      // session key of a run
#include "journal/stored_checksum.hpp"  // stored texts checked, damage located
#include "journal/stored_tool_result.hpp" // run step output from the journal
#include "journal/tool_calls.hpp"       // plan, start and result of tool calls
#include "journal/turn_end.hpp"         // turn end, feedback, progress judgement
#include "journal/worker_seed.hpp"      // worker sessions seeded from a parent

#pragma once

// Each streamed piece of a model turn becomes one "agent-stream" event for
// the front end and one trace on the event hub.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "events/event_hub.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "records/frontend_event_payloads.hpp"
#include "model/stream/stream_delta.hpp"

namespace morvane::orchestrator::turn {


struct ModelStreamContext {
  FrontendEmit frontend;  // empty: no front-end event
  std::string run_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> process_run_id;
  std::optional<events::EventHub> event_hub;  // none: no trace
  std::uint64_t model_turn = 1;
};

using AgentStreamEvent = records::AgentStreamPayload;

// The context of a streaming call of the run's current turn.
ModelStreamContext model_stream_context(const OrchestratorRun& run);

// Publishes the trace, then sends the front-end event; the shell's failure text.
std::expected<void, std::string> emit_model_stream_event(const ModelStreamContext& context,
                                                         const AgentStreamEvent& event);

std::expected<void, std::string> forward_stream_delta(const ModelStreamContext& context, std::uint64_t sequence,
                                                      const model::ModelStreamDelta& delta);

// The "error" event after a stream failed for good.
std::expected<void, std::string> emit_stream_failure(const ModelStreamContext& context, std::uint64_t sequence,
                                                     std::string_view error);

}  // namespace morvane::orchestrator::turn

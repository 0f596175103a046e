#pragma once

// A turn's provider request built and counted once: the same body is
// measured, recorded and sent.

#include <expected>
#include <string>

#include "model/records/model_turn_response.hpp"
#include "model/service/model_service.hpp"
#include "model/service/provider_request.hpp"

namespace morvane::model {

struct CountedTurn {
  PreparedProviderRequest prepared;
  InputTokenCount count;
};

// With a service, the provider-aware count; without one, the local estimate.
std::expected<CountedTurn, std::string> prepare_counted_turn(const ModelRunContext& run, const ModelTurnRequest& request,
                                                             bool force_provider_count);

// The same for a body already prepared.
std::expected<CountedTurn, std::string> count_prepared_turn(const ModelRunContext& run, PreparedProviderRequest prepared,
                                                            bool force_provider_count);

std::expected<ModelTurnResponse, std::string> complete_counted_turn(const ModelService& service,
                                                                    const CountedTurn& turn,
                                                                    const async::CancellationToken& cancel);

std::expected<ModelTurnResponse, std::string> stream_counted_turn(const ModelService& service, const CountedTurn& turn,
                                                                  const async::CancellationToken& cancel,
                                                                  TurnStreamSink& sink);

}  // namespace morvane::model

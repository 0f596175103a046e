#pragma once

// The send step of a model turn: the prepared body goes to the client of its
// protocol, and the reply (plain or assembled from a stream, always in the
// plain shape) is decoded by the protocol's decoder.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/records/model_turn_response.hpp"
#include "model/service/model_service.hpp"
#include "model/service/provider_request.hpp"
#include "model/stream/stream_delta.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

std::expected<nlohmann::json, std::string> send_prepared_turn(const ModelService& service,
                                                              const PreparedProviderRequest& prepared,
                                                              const async::CancellationToken& cancel);

std::expected<nlohmann::json, std::string> stream_prepared_turn(const ModelService& service,
                                                                const PreparedProviderRequest& prepared,
                                                                const async::CancellationToken& cancel,
                                                                TurnStreamSink& sink);

std::expected<ModelTurnResponse, std::string> decode_provider_reply(EndpointProtocol protocol,
                                                                    const nlohmann::json& reply);

}  // namespace morvane::model

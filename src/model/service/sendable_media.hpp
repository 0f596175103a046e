#pragma once

// Media a request cannot carry as they stand, each replaced by a short text
// naming it, so that the request is still sent and the conversation goes on:
// image bytes no reader here can read (a provider refuses the request over
// them), and media sent inline that the local estimate cannot bound when the
// endpoint does not count input tokens (the request could not be sized). The
// journal keeps the media; only the request differs, and the same history
// always gives the same texts.

#include <optional>
#include <string>
#include <string_view>

#include "model/records/model_turn_request.hpp"
#include "settings/endpoint/provider_endpoint.hpp"

namespace morvane::model {

inline constexpr std::string_view unreadable_image_reason = "it could not be read as an image";
inline constexpr std::string_view unbounded_media_reason =
    "its size cannot be bounded without the provider counting input tokens (countInputTokens)";

// Why the medium cannot be sent to an endpoint of `protocol`; none when it
// can, or when the encoder names it in a text of its own.
std::optional<std::string_view> unsendable_media_reason(EndpointProtocol protocol, bool provider_counts,
                                                        std::string_view data_url);

// "[{kind} {name} omitted: {reason}]", the kind read from the data URL's type.
std::string omitted_media_text(std::string_view data_url, std::string_view name, std::string_view reason);

// The request with each medium that cannot be sent marked by its text; none
// when every medium can be.
std::optional<ModelTurnRequest> request_with_sendable_media(const ModelTurnRequest& request, EndpointProtocol protocol,
                                                            bool provider_counts);

}  // namespace morvane::model

#pragma once

// Request URLs of the three protocols. The base is trimmed and loses its
// trailing "/"; suffix tests ignore ASCII case, the result keeps it.

#include <string>
#include <string_view>

#include "settings/endpoint/provider_endpoint.hpp"
#include "utils/form_url.hpp"

namespace morvane::model {

std::string anthropic_messages_url(std::string_view base_url);
std::string gemini_generate_url(const ProviderEndpoint& endpoint);
// Gemini streams from its own URL; other protocols stream from the plain one.
std::string gemini_stream_url(const ProviderEndpoint& endpoint);
std::string model_endpoint_url(const ProviderEndpoint& endpoint);

// The provider's token counting URL for the endpoint.
std::string count_tokens_url(const ProviderEndpoint& endpoint);

}  // namespace morvane::model

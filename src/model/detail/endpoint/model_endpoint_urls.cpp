/*
 * Builds request URLs by completing whatever part of the path the configured base already has. The
 * base is normalized first, then its ending decides how much is appended, so a bare host, a
 * versioned base and a full URL can all be configured. Token counting URLs are derived from the
 * plain request URLs, so a change to those carries over to counting.
 */
#include "model/detail/endpoint/model_endpoint_urls.hpp"

#include "utils/text.hpp"

namespace morvane::model {
namespace {

std::string normalized_base(std::string_view base_url) {
  std::string_view base = trim_unicode_whitespace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The suffix must be given in lower case, because only the text's letters are folded.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The model becomes a single path segment, so a slash in its name has to be encoded: "a/b" turns
// into "a%2Fb".
std::string gemini_url(const ProviderEndpoint& endpoint, std::string_view action) {
  return normalized_base(endpoint.base_url) + "/models/" + form_url_encode(trim_unicode_whitespace(endpoint.model)) +
         std::string(action);
}

}  // namespace

std::string anthropic_messages_url(std::string_view base_url) {
  const std::string base = normalized_base(base_url);
  if (ends_with_ignoring_case(base, "/v1/messages")) return base;
  if (ends_with_ignoring_case(base, "/v1")) return base + "/messages";
  return base + "/v1/messages";
}

std::string gemini_generate_url(const ProviderEndpoint& endpoint) { return gemini_url(endpoint, ":generateContent"); }

std::string gemini_stream_url(const ProviderEndpoint& endpoint) {
  if (endpoint.protocol != EndpointProtocol::GeminiGenerateContent) return model_endpoint_url(endpoint);
  return gemini_url(endpoint, ":streamGenerateContent?alt=sse");
}

std::string model_endpoint_url(const ProviderEndpoint& endpoint) {
  switch (endpoint.protocol) {
    case EndpointProtocol::AnthropicMessages:
      return anthropic_messages_url(endpoint.base_url);
    case EndpointProtocol::GeminiGenerateContent:
      return gemini_generate_url(endpoint);
    case EndpointProtocol::OpenAiResponses:
      break;
  }
  const std::string base = normalized_base(endpoint.base_url);
  if (ends_with_ignoring_case(base, "/responses")) return base;
  if (endpoint.provider != EndpointProvider::AzureOpenAi) return base + "/responses";
  if (ends_with_ignoring_case(base, "/openai/v1")) return base + "/responses";
  if (ends_with_ignoring_case(base, "/openai")) return base + "/v1/responses";
  return base + "/openai/v1/responses";
}

std::string count_tokens_url(const ProviderEndpoint& endpoint) {
  switch (endpoint.protocol) {
    case EndpointProtocol::AnthropicMessages:
      return model_endpoint_url(endpoint) + "/count_tokens";
    case EndpointProtocol::OpenAiResponses:
      return model_endpoint_url(endpoint) + "/input_tokens";
    case EndpointProtocol::GeminiGenerateContent:
      break;
  }
  std::string url = model_endpoint_url(endpoint);
  constexpr std::string_view from = ":generateContent";
  constexpr std::string_view to = ":countTokens";
  // The search resumes behind the inserted text, so a replacement is not scanned again.
  for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
    url.replace(at, from.size(), to);
  return url;
}

}  // namespace morvane::model

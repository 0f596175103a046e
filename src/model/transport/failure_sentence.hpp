#pragma once

// A failed model call in words a person reads: the provider's own message
// and the HTTP status, without the provider's JSON or the transport's
// repeated "request failed" prefixes. The full text is kept elsewhere.

#include <string>
#include <string_view>

namespace morvane::model {

// "OpenAI answered 401 Unauthorized: Incorrect API key provided." for a
// provider's error answer; any other text without its internal reason code
// and with a repeated transport prefix said once.
std::string model_failure_sentence(std::string_view error);

// The provider's "message" (or "error_description", "detail", a string
// "error") in an error body, whole; empty when the body has none. A body cut
// short by the transport still gives a message that was read to its end.
std::string provider_error_message(std::string_view body);

}  // namespace morvane::model

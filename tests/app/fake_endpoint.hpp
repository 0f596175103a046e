#pragma once

// A model endpoint on the fake provider, as save_model_settings takes it.

#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_provider/fake_provider_server.hpp"

namespace morvane::app::testing {

// The OpenAI endpoint "ep-1" on `server`, with its key.
inline nlohmann::json fake_endpoint(const morvane::testing::FakeProviderServer& server,
                                    const std::string& model = "gpt-5-mini",
                                    const std::string& config_json = R"({"countInputTokens":false})") {
  return {{"id", "ep-1"},
          {"name", "Fake"},
          {"provider", "openai"},
          {"baseUrl", server.url("/v1")},
          {"model", model},
          {"configJson", config_json},
          {"apiKey", server.api_key()}};
}

}  // namespace morvane::app::testing

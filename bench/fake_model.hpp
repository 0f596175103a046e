#pragma once

// The model a benchmark's program talks to: the fake provider on loopback,
// saved as the only and active endpoint.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "headless_program.hpp"

namespace morvane::bench {

// Every request is answered at once with the text "Done".
inline void answer_done(morvane::testing::FakeProviderServer& server) {
  server.set_responder([](const morvane::testing::RecordedRequest&) -> std::optional<morvane::testing::ScriptedResponse> {
    return morvane::testing::ScriptedResponse::json(200, morvane::testing::responses_reply(std::string("Done")).dump());
  });
}

inline void save_fake_model(HeadlessProgram& program, morvane::testing::FakeProviderServer& server) {
  program.value("save_model_settings",
                {{"input",
                  {{"expectedRevision", 0},
                   {"modelEndpoints", nlohmann::json::array({morvane::app::testing::fake_endpoint(server)})},
                   {"activeModelEndpointId", "ep-1"}}}});
}

}  // namespace morvane::bench

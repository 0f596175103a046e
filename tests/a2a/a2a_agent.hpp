#pragma once

// An agent record pointed at the A2A fake, as a started agent is, and the
// runtime the tests share.

#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_fake/a2a_fake.hpp"

namespace morvane::a2a {

inline const A2aRuntime& agent_runtime() {
  static const A2aRuntime runtime;
  return runtime;
}

namespace testing {

// Polls without a pause unless told otherwise, so the tests do not wait.
inline A2aAgentRecord agent_for(const morvane::testing::A2aFake& fake, std::uint64_t timeout_seconds = 300,
                                std::uint64_t polling_interval_seconds = 0) {
  A2aAgentRecord agent;
  agent.id = "a2a-peer";
  agent.name = "peer";
  agent.card_url = fake.card_url();
  agent.selected_interface_url = fake.rpc_url();
  agent.timeout_seconds = timeout_seconds;
  agent.polling_interval_seconds = polling_interval_seconds;
  agent.resolved_headers = {{"X-Key", "k-7Qz"}};
  return agent;
}

// The request's headers but the engine's own, as "Name: value".
inline std::vector<std::string> our_headers(const morvane::testing::RecordedRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers)
    if (name != "Host" && name != "User-Agent" && name != "Content-Length" &&
        name != "Transfer-Encoding")
      out.push_back(name + ": " + value);
  return out;
}

}  // namespace testing
}  // namespace morvane::a2a

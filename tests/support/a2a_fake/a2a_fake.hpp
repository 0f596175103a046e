#pragma once

// A remote A2A agent on 127.0.0.1 for tests: its card at "/card" and a
// JSON-RPC 2.0 interface at "/rpc" with scripted answers per method, over the
// recording fake server.
//
//   A2aFake agent;
//   agent.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_WORKING")}});
//   agent.set_task(A2aFake::task("t1", "TASK_STATE_COMPLETED", {"4"}));  // GetTask from then on
//   agent.error("SendMessage", -32602, "bad");
//   agent.reply("SubscribeToTask", ScriptedResponse::sse({...}));
//   agent.calls("GetTask");  // the JSON-RPC bodies received, in order
//
// A method's queued answers are played first, in order; with none left,
// GetTask answers the current task (set_task), CancelTask marks it
// TASK_STATE_CANCELED and answers it, and anything else gets HTTP 500.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"

namespace morvane::testing {

class A2aFake {
 public:
  explicit A2aFake(bool streaming = true);
  ~A2aFake();
  A2aFake(const A2aFake&) = delete;
  A2aFake& operator=(const A2aFake&) = delete;

  FakeProviderServer& server() { return server_; }
  std::string card_url() const { return server_.url("/card"); }
  std::string rpc_url() const { return server_.url("/rpc"); }
  // The card "/card" answers (without description; streaming as constructed).
  nlohmann::json card() const;
  void set_card(nlohmann::json card);

  // A task object: id, contextId "ctx-1", status {state[, message]} and text artifacts.
  static nlohmann::json task(const std::string& id, const std::string& state,
                             const std::vector<std::string>& artifacts = {},
                             std::optional<nlohmann::json> status_message = std::nullopt);
  // A status message whose parts are these.
  static nlohmann::json status_message(nlohmann::json parts);

  // Queues an answer to the next call of `method`.
  void reply(const std::string& method, ScriptedResponse response);
  void result(const std::string& method, nlohmann::json result);
  void error(const std::string& method, nlohmann::json code, std::string message);
  // Built from the request's JSON-RPC body when the call comes.
  void reply_with(const std::string& method, std::function<ScriptedResponse(const nlohmann::json& body)> answer);
  void set_task(nlohmann::json task);

  // JSON-RPC bodies received, in order; all methods when empty.
  std::vector<nlohmann::json> calls(const std::string& method = "") const;
  // The recorded HTTP requests to "/rpc".
  std::vector<RecordedRequest> rpc_requests() const;

  // {"jsonrpc":"2.0","id":id,"result":result} as a 200 JSON reply.
  static ScriptedResponse envelope(const nlohmann::json& id, nlohmann::json result);

  struct State;

 private:
  FakeProviderServer server_;
  std::shared_ptr<State> state_;
};

}  // namespace morvane::testing

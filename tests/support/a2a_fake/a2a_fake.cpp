/*
 * Answers HTTP requests as a scripted A2A agent. The constructor installs a responder that passes
 * each request to answer(), which works on a shared State under its mutex; the methods a test
 * calls to set or read that State take the same mutex. The queueing methods all end in reply_with,
 * so a queued reply is a function run on the request's body when its turn comes.
 */
#include "a2a_fake/a2a_fake.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace morvane::testing {

using nlohmann::json;

// Owned jointly by the A2aFake and its responder, so it outlives whichever goes first. A null
// `task` means there is no current task, and GetTask and CancelTask then end in HTTP 500.
struct A2aFake::State {
  std::mutex mutex;
  json card;
  json task = json();
  std::map<std::string, std::deque<std::function<ScriptedResponse(const json&)>>> queued;
  std::vector<json> calls;
};

namespace {

json standard_card(const FakeProviderServer& server, bool streaming) {
  return {{"name", "Peer"},
          {"supportedInterfaces",
           json::array({{{"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}, {"url", server.url("/rpc")}}})},
          {"capabilities", {{"streaming", streaming}, {"pushNotifications", false}}},
          {"skills", json::array({"math"})}};
}

std::optional<ScriptedResponse> answer(A2aFake::State& state, const RecordedRequest& request) {
  std::lock_guard lock(state.mutex);
  if (request.method == "GET" && request.path == "/card") return ScriptedResponse::json(200, state.card.dump());
  if (request.method != "POST" || request.path != "/rpc") return ScriptedResponse::text(404, "not found");
  // Parsing does not throw; malformed text gives a discarded value, which is no object and so gets
  // the 400.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("method")) return ScriptedResponse::text(400, "not JSON-RPC");
  // Recorded before an answer is chosen, so calls() also shows the calls that ended in HTTP 500.
  state.calls.push_back(body);
  const std::string method = body["method"].is_string() ? body["method"].get<std::string>() : std::string();
  auto& queue = state.queued[method];
  if (!queue.empty()) {
    // Taken off the queue before it runs, so each answer is played once.
    auto next = std::move(queue.front());
    queue.pop_front();
    // The mutex is still held here, so an answer function must not call methods of the same
    // A2aFake that lock, such as calls() or set_task().
    return next(body);
  }
  if (method == "GetTask" && !state.task.is_null()) return A2aFake::envelope(body["id"], state.task);
  if (method == "CancelTask" && !state.task.is_null()) {
    // Changes the stored task, so later GetTask calls see it canceled too. The whole status is
    // replaced, including a message it had.
    state.task["status"] = {{"state", "TASK_STATE_CANCELED"}};
    return A2aFake::envelope(body["id"], state.task);
  }
  return ScriptedResponse::text(500, "no scripted answer for " + method);
}

}  // namespace

A2aFake::A2aFake(bool streaming) : state_(std::make_shared<State>()) {
  // The card holds the server's own URL, which is why server_ has to be constructed before this
  // point.
  state_->card = standard_card(server_, streaming);
  server_.set_responder([state = state_](const RecordedRequest& request) { return answer(*state, request); });
}

A2aFake::~A2aFake() { server_.set_responder(nullptr); }

json A2aFake::card() const {
  std::lock_guard lock(state_->mutex);
  return state_->card;
}

void A2aFake::set_card(json card) {
  std::lock_guard lock(state_->mutex);
  state_->card = std::move(card);
}

json A2aFake::status_message(json parts) {
  return {{"messageId", "m-status"}, {"role", "ROLE_AGENT"}, {"parts", std::move(parts)}};
}

// For example, artifacts {"4"} become one entry with artifactId "a0" and a single text part "4".
// Without artifacts the key is left out, not sent as an empty array.
json A2aFake::task(const std::string& id, const std::string& state, const std::vector<std::string>& artifacts,
                   std::optional<json> status_message) {
  json status = {{"state", state}};
  if (status_message) status["message"] = std::move(*status_message);
  json task = {{"id", id}, {"contextId", "ctx-1"}, {"status", std::move(status)}};
  if (!artifacts.empty()) {
    task["artifacts"] = json::array();
    for (std::size_t i = 0; i < artifacts.size(); ++i)
      task["artifacts"].push_back({{"artifactId", "a" + std::to_string(i)},
                                   {"parts", json::array({{{"text", artifacts[i]}}})}});
  }
  return task;
}

ScriptedResponse A2aFake::envelope(const json& id, json result) {
  return ScriptedResponse::json(200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump());
}

void A2aFake::reply_with(const std::string& method, std::function<ScriptedResponse(const json& body)> answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued[method].push_back(std::move(answer));
}

void A2aFake::reply(const std::string& method, ScriptedResponse response) {
  reply_with(method, [response = std::move(response)](const json&) { return response; });
}

void A2aFake::result(const std::string& method, json result) {
  // The id is taken from the request when it arrives, so the reply matches its caller even though
  // it was queued earlier.
  reply_with(method, [result = std::move(result)](const json& body) { return envelope(body["id"], result); });
}

// A JSON-RPC error still travels as HTTP 200. `code` is any JSON value, so a test can also send
// one that is not a number.
void A2aFake::error(const std::string& method, json code, std::string message) {
  reply_with(method, [code = std::move(code), message = std::move(message)](const json& body) {
    return ScriptedResponse::json(
        200, json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"error", {{"code", code}, {"message", message}}}}.dump());
  });
}

void A2aFake::set_task(json task) {
  std::lock_guard lock(state_->mutex);
  state_->task = std::move(task);
}

std::vector<json> A2aFake::calls(const std::string& method) const {
  std::lock_guard lock(state_->mutex);
  std::vector<json> out;
  for (const auto& call : state_->calls)
    if (method.empty() || call["method"] == method) out.push_back(call);
  return out;
}

// Also holds requests that answer() turned away, such as a body that is not JSON, which calls()
// does not have.
std::vector<RecordedRequest> A2aFake::rpc_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests())
    if (request.path == "/rpc") out.push_back(std::move(request));
  return out;
}

}  // namespace morvane::testing

#include "enterprise_fake/enterprise_fake.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morvane::testing {

namespace {

constexpr const char* kRefused = R"({"message":"Invalid artifact bearer token"})";

ScriptedResponse refused() { return ScriptedResponse::json(401, kRefused); }

}  // namespace

struct FakeEnterpriseServer::State {
  std::mutex mutex;
  std::string email = "person@example.com";
  std::string account_token;
  std::optional<std::string> connect_expiry = "2030-01-01T00:00:00Z";
  bool refresh_rotates = false;
  std::optional<std::string> refresh_expiry;
  std::chrono::milliseconds refresh_delay{0};
  std::map<std::string, std::deque<ScriptedResponse>> scripted;
  std::string diagnostics_token;
  std::string access_token;
  std::string refresh_token;
  std::vector<std::string> issued;
  int counter = 0;
  std::string manifest_envelope = "{}";

  std::string issue(const std::string& kind) {
    ++counter;
    std::string token = fmt::format("{}-{}-Zq{}", kind, counter, counter * 7919);
    issued.push_back(token);
    return token;
  }

  bool bearer_is(const RecordedRequest& request, const std::string& token) const {
    return !token.empty() && request.header("authorization") == "Bearer " + token;
  }

  std::optional<ScriptedResponse> answer(const RecordedRequest& request) {
    const std::string prefix = enterprise_path("");
    if (!request.path.starts_with(prefix)) return ScriptedResponse::text(404, "not found");
    const std::string endpoint = request.path.substr(prefix.size());
    if (auto queued = scripted.find(endpoint); queued != scripted.end() && !queued->second.empty()) {
      ScriptedResponse response = std::move(queued->second.front());
      queued->second.pop_front();
      return response;
    }
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (endpoint == "identity/session") {
      if (request.header("authorization") || !body.is_object() || body.value("status_token", "") != account_token ||
          account_token.empty())
        return ScriptedResponse::json(401, R"({"message":"Invalid status token"})");
      diagnostics_token = issue("diag");
      return ScriptedResponse::json(
          200, nlohmann::json{{"email", email}, {"desktop_diagnostics_token", diagnostics_token}}.dump());
    }
    if (endpoint == "enterprise/connect") {
      if (!bearer_is(request, diagnostics_token) || !body.is_object()) return refused();
      access_token = issue("access");
      refresh_token = issue("refresh");
      nlohmann::json answer = {{"enterprise_id", body.value("enterprise_id", "")},
                               {"enterprise_name", "Example Org"},
                               {"enterprise_domain", "example.com"},
                               {"enterprise_user_id", "u-1"},
                               {"email", email},
                               {"role", "owner"},
                               {"artifact_access_token", access_token},
                               {"artifact_refresh_token", refresh_token},
                               {"desktop_diagnostics_token", issue("conn-diag")}};
      if (connect_expiry) answer["access_token_expires_at"] = *connect_expiry;
      return ScriptedResponse::json(200, answer.dump());
    }
    if (endpoint == "enterprise/token") {
      if (request.header("authorization") || !body.is_object() || refresh_token.empty() ||
          body.value("artifact_refresh_token", "") != refresh_token)
        return refused();
      access_token = issue("access");
      nlohmann::json answer = {{"artifact_access_token", access_token}};
      if (refresh_rotates) {
        refresh_token = issue("refresh");
        answer["artifact_refresh_token"] = refresh_token;
      }
      if (refresh_expiry) answer["access_token_expires_at"] = *refresh_expiry;
      return ScriptedResponse::json(200, answer.dump()).delayed(refresh_delay);
    }
    if (endpoint == "enterprise/portal-link") {
      if (!bearer_is(request, access_token)) return refused();
      return ScriptedResponse::json(200, R"({"url":"https://p/x","expires_at":null})");
    }
    if (endpoint == "enterprise/disconnect") {
      if (!bearer_is(request, access_token)) return refused();
      access_token.clear();
      refresh_token.clear();
      return ScriptedResponse::json(200, R"({"ok":true})");
    }
    if (endpoint == "artifacts/manifest") {
      if (!bearer_is(request, access_token)) return refused();
      return ScriptedResponse::json(200, manifest_envelope);
    }
    return ScriptedResponse::json(404, R"({"message":"Unknown endpoint"})");
  }
};

std::string enterprise_path(std::string_view endpoint) { return "/api/v2/desktop/" + std::string(endpoint); }

FakeEnterpriseServer::FakeEnterpriseServer()
    : server_(FakeProviderServer::Options{.tls = true}), state_(std::make_shared<State>()) {
  server_.set_responder([state = state_](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
    std::lock_guard lock(state->mutex);
    return state->answer(request);
  });
}

std::string FakeEnterpriseServer::origins() const { return "enterprise=" + server_.base_url(); }

void FakeEnterpriseServer::set_account(std::string email, std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->email = std::move(email);
  state_->account_token = std::move(token);
}

void FakeEnterpriseServer::set_connect_expiry(std::optional<std::string> expiry) {
  std::lock_guard lock(state_->mutex);
  state_->connect_expiry = std::move(expiry);
}

void FakeEnterpriseServer::set_refresh_answer(bool new_refresh_token, std::optional<std::string> expiry,
                                              std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_delay = delay;
  state_->refresh_rotates = new_refresh_token;
  state_->refresh_expiry = std::move(expiry);
}

void FakeEnterpriseServer::set_refresh_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_token = std::move(token);
}

void FakeEnterpriseServer::script(std::string endpoint, ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[std::move(endpoint)].push_back(std::move(response));
}

void FakeEnterpriseServer::set_manifest(std::string envelope_json) {
  std::lock_guard lock(state_->mutex);
  state_->manifest_envelope = std::move(envelope_json);
}

std::vector<RecordedRequest> FakeEnterpriseServer::requests_to(std::string_view endpoint) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests())
    if (request.path == enterprise_path(endpoint)) out.push_back(std::move(request));
  return out;
}

bool FakeEnterpriseServer::wait_for_requests(std::size_t count) const {
  return server_.wait_for_requests(count, std::chrono::seconds(30));
}

std::vector<std::string> FakeEnterpriseServer::secrets() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out = state_->issued;
  if (!state_->account_token.empty()) out.push_back(state_->account_token);
  return out;
}

std::string FakeEnterpriseServer::access_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->access_token;
}

}  // namespace morvane::testing

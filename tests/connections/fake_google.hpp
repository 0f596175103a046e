/*
 * Answers the program's Google calls from state that a test scripts beforehand. The test's setters
 * and the server's responder share one State under its mutex: issued codes and queued replies go
 * in from the test, and requests to the token endpoint use them up. A granted access token is
 * remembered, so a userinfo request made after the exchange is accepted. What the program sent is
 * read back from the server's recording through requests_to.
 */
#pragma once

// A fake of Google's OAuth token, revocation and OpenID userinfo endpoints
// on 127.0.0.1, over the shared recording server: the token endpoint takes
// each issued code once (again: 400 invalid_grant) and plays scripted
// refresh replies; the revocation endpoint records the token and can answer
// 503; the userinfo endpoint takes the access tokens it granted.

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"
#include "utils/form_url.hpp"

namespace morvane::connections::testing {

using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;

// The client id and secret reach the program through write_client_file, the tokens through a token
// reply. Tests look for these exact strings in requests and in the database bytes.
inline constexpr const char* kClientId = "client-7.apps.example";
inline constexpr const char* kClientSecret = "cs-secret-91ab";
inline constexpr const char* kAccessToken = "at-first-5f2e";
inline constexpr const char* kRefreshToken = "rt-first-0c7d";
inline constexpr const char* kIdToken = "idt-first-33aa";
inline constexpr const char* kGmailScopes = "openid email profile https://www.googleapis.com/auth/gmail.readonly";

// What the token endpoint grants for one code.
struct Grant {
  std::string access_token = kAccessToken;
  // An empty expires_in or refresh_token leaves that field out of the reply altogether, rather
  // than sending null.
  std::optional<std::int64_t> expires_in = 3600;
  std::optional<std::string> refresh_token = std::string(kRefreshToken);
  std::string scope = kGmailScopes;
};

class FakeGoogle {
 public:
  FakeGoogle() : state_(std::make_shared<State>()) {
    // The responder holds its own shared pointer. Members are destroyed in reverse order, so
    // state_ goes before server_, and this copy keeps the State alive for a request still being
    // answered.
    server_.set_responder([state = state_](const RecordedRequest& request) { return state->answer(request); });
  }

  // Codes the token endpoint takes once.
  void issue_code(const std::string& code, Grant grant = {}) {
    std::lock_guard lock(state_->mutex);
    // Issuing a code again replaces its grant, and makes a spent code valid once more.
    state_->codes[code] = std::move(grant);
  }
  // Replies are used in the order queued, one for each refresh request; with none left, a refresh
  // gets 400 invalid_grant.
  void enqueue_token_reply(ScriptedResponse reply) {
    std::lock_guard lock(state_->mutex);
    state_->token_replies.push_back(std::move(reply));
  }
  void revocation_status(std::uint16_t status) {
    std::lock_guard lock(state_->mutex);
    state_->revoke_status = status;
  }
  // Holds each token reply this long before answering.
  void token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
  }

  // The path must match exactly. Refused requests are included, so the size counts attempts, not
  // successes.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests())
      if (request.path == path) out.push_back(std::move(request));
    return out;
  }

  // MORVANE_TEST_SERVICE_ORIGINS for the program.
  std::string origins() const {
    const std::string base = server_.base_url();
    // The four services share one origin and are told apart by path alone.
    return fmt::format("google_auth={0},google_token={0},google_revoke={0},google_userinfo={0}", base);
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, Grant> codes;
    // The default access token is accepted by userinfo from the start, so a test can use it
    // without an exchange.
    std::set<std::string> granted_tokens = {kAccessToken};
    std::deque<ScriptedResponse> token_replies;
    std::uint16_t revoke_status = 200;
    std::chrono::milliseconds delay{0};

    std::optional<ScriptedResponse> answer(const RecordedRequest& request) {
      // Held for the whole answer, so two requests cannot spend the same code. token() relies on
      // this lock and must not take it again, as std::mutex is not recursive.
      std::lock_guard lock(mutex);
      if (request.path == "/token") return token(request);
      if (request.path == "/revoke")
        return ScriptedResponse::json(revoke_status, revoke_status == 200 ? "{}" : R"({"error":"unavailable"})");
      if (request.path == "/v1/userinfo") {
        const auto bearer = request.header("authorization");
        // The prefix "Bearer " is 7 characters, so "Bearer at-first-5f2e" is looked up as
        // "at-first-5f2e".
        if (!bearer || !bearer->starts_with("Bearer ") || !granted_tokens.contains(bearer->substr(7)))
          return ScriptedResponse::json(401, R"({"error":"invalid_token"})");
        return ScriptedResponse::json(
            200, R"({"sub":"1184","email":"ada@example.test","name":"Ada L","picture":"https://example.test/a.png"})");
      }
      return std::nullopt;
    }

    ScriptedResponse token(const RecordedRequest& request) {
      std::map<std::string, std::string> form;
      for (auto& [key, value] : form_url_decode_pairs(request.body)) form.emplace(key, value);
      // The refusal is the starting value: an unknown or spent code, another grant type, or a
      // refresh with nothing queued falls through to it.
      ScriptedResponse reply = ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
      if (const auto code = codes.find(form["code"]);
          form["grant_type"] == "authorization_code" && code != codes.end()) {
        // The grant is moved out before the erase, which destroys the map entry it lives in.
        const Grant grant = std::move(code->second);
        codes.erase(code);
        granted_tokens.insert(grant.access_token);
        nlohmann::json body = {{"access_token", grant.access_token},
                               {"scope", grant.scope},
                               {"id_token", kIdToken},
                               {"token_type", "Bearer"}};
        if (grant.expires_in) body["expires_in"] = *grant.expires_in;
        if (grant.refresh_token) body["refresh_token"] = *grant.refresh_token;
        reply = ScriptedResponse::json(200, body.dump());
      } else if (form["grant_type"] == "refresh_token" && !token_replies.empty()) {
        // A scripted refresh reply is passed on as it stands; an access token inside it is not
        // added to granted_tokens.
        reply = std::move(token_replies.front());
        token_replies.pop_front();
      }
      // The delay is attached to refusals as well as grants. It is only set on the reply here, not
      // waited for under the lock.
      return std::move(reply).delayed(delay);
    }
  };

  FakeProviderServer server_;
  std::shared_ptr<State> state_;
};

// The client file a test build reads instead of the machine's.
inline std::filesystem::path write_client_file(const std::filesystem::path& folder) {
  const auto path = folder / "google-oauth.json";
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path) << nlohmann::json({{"clientId", kClientId}, {"clientSecret", kClientSecret}}).dump();
  return path;
}

}  // namespace morvane::connections::testing

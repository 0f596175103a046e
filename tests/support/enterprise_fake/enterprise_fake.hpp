#pragma once

// The organization's enterprise service on 127.0.0.1 over TLS, answering the
// desktop endpoints by path and state, as the real service would:
//
//   FakeEnterpriseServer service;
//   service.set_account("a@example.com", "account-token");
//   service.script("enterprise/connect", ScriptedResponse::json(403, R"({"message":"Nope"})"));
//   ... run the program with service.origins() and service.ca_file() ...
//   service.requests_to("enterprise/token").size();
//
// "identity/session" takes no credential and the account token as
// "status_token"; "enterprise/connect" needs "Bearer " + the session's
// diagnostics token; "enterprise/token" takes the last refresh token issued;
// "enterprise/portal-link" and "enterprise/disconnect" need the current access
// token, and so do "enterprise/process-runs" (usage reports, answered 200
// when the body holds "runs") and "artifacts/manifest". Refusals are 401 {"message":"Invalid artifact bearer token"}. A
// scripted answer takes the next request to its endpoint, whatever it holds.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_provider/fake_provider_server.hpp"

namespace morvane::testing {

class FakeEnterpriseServer {
 public:
  FakeEnterpriseServer();

  // "enterprise=https://127.0.0.1:PORT" for MORVANE_TEST_SERVICE_ORIGINS.
  std::string origins() const;
  std::filesystem::path ca_file() const { return server_.ca_file(); }

  void set_account(std::string email, std::string token);
  // The role the next connect answers; "owner" unless set.
  void set_role(std::string role);
  // access_token_expires_at of the connect answer; none leaves it out.
  void set_connect_expiry(std::optional<std::string> expiry);
  // What a refresh answers besides the new access token, and after how long.
  void set_refresh_answer(bool new_refresh_token, std::optional<std::string> expiry,
                          std::chrono::milliseconds delay = {});
  // The refresh token the token endpoint takes, as if a connect had issued it.
  void set_refresh_token(std::string token);
  // The body "artifacts/manifest" answers (with the current access token);
  // the test signs it. "{}" until set.
  void set_manifest(std::string envelope_json);
  // Quality runs ("quality/runs/prepare", ".../{run}/steps/{step}",
  // ".../complete", ".../interrupt") need the access token. Prepare answers
  // this body; a step is acknowledged with counters {"submitted": n} unless
  // it still has failures (503) left for its step segment.
  void set_quality_prepare(std::string answer_json);
  void fail_quality_step(std::string step_segment, int times);
  // The next request to `endpoint` ("enterprise/connect", ...) gets `response`.
  void script(std::string endpoint, ScriptedResponse response);
  // Every request to `path` (outside the API, as downloads are) gets
  // `response`, until served again.
  void serve(std::string path, ScriptedResponse response);
  // "https://127.0.0.1:PORT".
  std::string base_url() const;

  // Requests to one endpoint, in order.
  std::vector<RecordedRequest> requests_to(std::string_view endpoint) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  bool wait_for_requests(std::size_t count) const;
  void release_held() { server_.release_held(); }

  // Every token issued so far and the account token: none may rest in clear.
  std::vector<std::string> secrets() const;
  std::string access_token() const;

  struct State;

 private:
  FakeProviderServer server_;
  std::shared_ptr<State> state_;
};

// One part of a multipart/form-data body.
struct FakeFormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;
};
// The parts of a form request in order; empty when the body is no form.
std::vector<FakeFormPart> form_parts(const RecordedRequest& request);

// The path of an endpoint as the desktop requests it.
std::string enterprise_path(std::string_view endpoint);

}  // namespace morvane::testing

/*
 * Plays an enterprise server over TLS, with an account, tokens and run counters of its own. A
 * single responder takes the lock and calls State::answer, which tries a fixed path, then a
 * scripted reply, then the endpoint's own logic. That logic expects an order: identity/session
 * issues a diagnostics token, enterprise/connect takes it and issues access and refresh tokens,
 * and the later endpoints want the current access token. The public methods change or read the
 * same State under the same lock.
 */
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

// The functions in here do not lock; whoever calls them must already hold `mutex`, as the
// responder does.
struct FakeEnterpriseServer::State {
  std::mutex mutex;
  std::string email = "person@example.com";
  std::string role = "owner";
  // Empty until set_account, and identity/session refuses everybody while it is.
  std::string account_token;
  // Without a value, the connect answer has no expiry field at all; refresh_expiry works the same
  // way for the token answer.
  std::optional<std::string> connect_expiry = "2030-01-01T00:00:00Z";
  bool refresh_rotates = false;
  std::optional<std::string> refresh_expiry;
  std::chrono::milliseconds refresh_delay{0};
  // Keyed by the endpoint after the common prefix, unlike `served`, which is keyed by the full
  // path.
  std::map<std::string, std::deque<ScriptedResponse>> scripted;
  std::string diagnostics_token;
  std::string access_token;
  std::string refresh_token;
  std::vector<std::string> issued;
  int counter = 0;
  std::string manifest_envelope = "{}";
  std::map<std::string, ScriptedResponse> served;

  // One counter serves all kinds, so no two values are equal: a first session gives
  // "diag-1-Zq7919" and a connect after it "access-2-Zq15838". Resource and revision ids are made
  // here too and therefore also end up in `issued`.
  std::string issue(const std::string& kind) {
    ++counter;
    std::string token = fmt::format("{}-{}-Zq{}", kind, counter, counter * 7919);
    issued.push_back(token);
    return token;
  }

  // An empty token matches nothing, so a bare "Bearer " header does not pass before a connect or
  // after a disconnect.
  bool bearer_is(const RecordedRequest& request, const std::string& token) const {
    return !token.empty() && request.header("authorization") == "Bearer " + token;
  }

  nlohmann::json quality_prepare = {{"run", {{"id", "qrun-1"}}},
                                    {"process", nlohmann::json::object()},
                                    {"suite", {{"id", "suite-1"}}},
                                    {"manifest", {{"steps", nlohmann::json::array()}}},
                                    {"counters", {{"submitted", 0}}},
                                    {"reportUrl", "https://example.com/report/qrun-1"},
                                    {"enterpriseUrl", "https://example.com"}};
  // How many more times each step is to fail, by its path segment.
  std::map<std::string, int> step_failures;
  int steps_submitted = 0;

  // "prepare", "{run}/steps/{step}", "{run}/complete", "{run}/interrupt";
  // the ids as the path holds them, still encoded.
  ScriptedResponse quality_answer(const std::string& rest) {
    if (rest == "prepare") return ScriptedResponse::json(200, quality_prepare.dump());
    // For "qrun-1/steps/s1" the tail is "steps/s1" and the step "s1". The run id is cut off
    // without being compared to anything.
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return ScriptedResponse::json(404, R"({"message":"Unknown endpoint"})");
    const std::string tail = rest.substr(slash + 1);
    // "steps/" is six characters long; a further slash after it makes the path an unknown
    // endpoint.
    if (tail.starts_with("steps/") && tail.find('/', 6) == std::string::npos) {
      // Looking up a step with no entry adds one at zero, which means no failure. With 2 set, two
      // tries get 503 and the third is acknowledged; failed tries are not counted as submitted.
      if (auto& failures = step_failures[tail.substr(6)]; failures > 0) {
        --failures;
        return ScriptedResponse::json(503, R"({"message":"Quality step store unavailable"})");
      }
      // Counts acknowledged requests, not distinct steps: the same step sent twice adds two.
      ++steps_submitted;
      return ScriptedResponse::json(
          200, nlohmann::json{{"acknowledged", true}, {"counters", {{"submitted", steps_submitted}}}}.dump());
    }
    if (tail == "complete")
      return ScriptedResponse::json(200, nlohmann::json{{"status", "completed"},
                                                        {"counters", {{"submitted", steps_submitted}}},
                                                        {"reportUrl", "https://example.com/report"}}
                                             .dump());
    if (tail == "interrupt") return ScriptedResponse::json(200, R"({"status":"interrupted"})");
    return ScriptedResponse::json(404, R"({"message":"Unknown endpoint"})");
  }

  std::optional<ScriptedResponse> answer(const RecordedRequest& request) {
    // Comes before everything else, checks no token and is not used up, so the path gives the same
    // answer each time.
    if (auto file = served.find(request.path); file != served.end()) return file->second;
    const std::string prefix = enterprise_path("");
    if (!request.path.starts_with(prefix)) return ScriptedResponse::text(404, "not found");
    const std::string endpoint = request.path.substr(prefix.size());
    // A scripted reply skips the endpoint's token check and leaves the tokens as they are. Once
    // the queue is empty, the endpoint's own logic takes over again.
    if (auto queued = scripted.find(endpoint); queued != scripted.end() && !queued->second.empty()) {
      ScriptedResponse response = std::move(queued->second.front());
      queued->second.pop_front();
      return response;
    }
    // Does not throw: a multipart form or an empty body gives a discarded value. Endpoints that
    // read JSON fields test is_object() first, since value() throws on anything else.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (endpoint == "identity/session") {
      // The token belongs in the body, and an Authorization header is refused. A missing
      // status_token reads as "", which would equal an account token never set, hence the check
      // for empty.
      if (request.header("authorization") || !body.is_object() || body.value("status_token", "") != account_token ||
          account_token.empty())
        return ScriptedResponse::json(401, R"({"message":"Invalid status token"})");
      // Replaces the earlier one, so just the latest session's token can connect.
      diagnostics_token = issue("diag");
      return ScriptedResponse::json(
          200, nlohmann::json{{"email", email}, {"desktop_diagnostics_token", diagnostics_token}}.dump());
    }
    if (endpoint == "enterprise/connect") {
      if (!bearer_is(request, diagnostics_token) || !body.is_object()) return refused();
      access_token = issue("access");
      refresh_token = issue("refresh");
      // The diagnostics token in this answer is issued but not stored, so another connect still
      // has to present the one from identity/session.
      nlohmann::json answer = {{"enterprise_id", body.value("enterprise_id", "")},
                               {"enterprise_name", "Example Org"},
                               {"enterprise_domain", "example.com"},
                               {"enterprise_user_id", "u-1"},
                               {"email", email},
                               {"role", role},
                               {"artifact_access_token", access_token},
                               {"artifact_refresh_token", refresh_token},
                               {"desktop_diagnostics_token", issue("conn-diag")}};
      if (connect_expiry) answer["access_token_expires_at"] = *connect_expiry;
      return ScriptedResponse::json(200, answer.dump());
    }
    if (endpoint == "enterprise/token") {
      // The refresh token travels in the body, again without an Authorization header.
      if (request.header("authorization") || !body.is_object() || refresh_token.empty() ||
          body.value("artifact_refresh_token", "") != refresh_token)
        return refused();
      // Overwriting the stored token ends the old one at once, because bearer_is compares with the
      // current value.
      access_token = issue("access");
      nlohmann::json answer = {{"artifact_access_token", access_token}};
      // Without rotation the old refresh token stays in use and the answer does not mention one.
      if (refresh_rotates) {
        refresh_token = issue("refresh");
        answer["artifact_refresh_token"] = refresh_token;
      }
      if (refresh_expiry) answer["access_token_expires_at"] = *refresh_expiry;
      // The tokens have already changed when the delayed reply is handed over, so access_token()
      // can give the new one before the client has it.
      return ScriptedResponse::json(200, answer.dump()).delayed(refresh_delay);
    }
    if (endpoint == "enterprise/portal-link") {
      if (!bearer_is(request, access_token)) return refused();
      return ScriptedResponse::json(200, R"({"url":"https://p/x","expires_at":null})");
    }
    if (endpoint == "enterprise/disconnect") {
      if (!bearer_is(request, access_token)) return refused();
      // Both are cleared, so bearer calls and refreshes are refused until the next connect. The
      // diagnostics token stays, so that connect needs no new session.
      access_token.clear();
      refresh_token.clear();
      return ScriptedResponse::json(200, R"({"ok":true})");
    }
    if (endpoint == "processes/publish") {
      if (!bearer_is(request, access_token)) return refused();
      if (!body.is_object() || !body.contains("snapshot_json"))
        return ScriptedResponse::json(400, R"({"message":"Bad process"})");
      // Publishing again with a string resource_id keeps that id; a missing or null one gets a
      // fresh id.
      const auto earlier = body.value("resource_id", nlohmann::json());
      const std::string id = earlier.is_string() ? earlier.get<std::string>() : issue("proc-res");
      return ScriptedResponse::json(200, nlohmann::json{{"id", id}}.dump());
    }
    if (endpoint == "skills/publish") {
      if (!bearer_is(request, access_token)) return refused();
      const auto parts = form_parts(request);
      std::map<std::string, std::string> fields;
      // If a field name is repeated, the last part wins.
      for (const auto& part : parts) fields[part.name] = part.value;
      if (!fields.contains("file") || !fields.contains("source_skill_id"))
        return ScriptedResponse::json(400, R"({"message":"Bad skill form"})");
      const std::string id = fields.contains("resource_id") ? fields["resource_id"] : issue("skill-res");
      // The digest in the answer is the form's revision_label sent back, not computed from the
      // file, and is empty when the form has no label. The revision id is new on each publish.
      return ScriptedResponse::json(200, nlohmann::json{{"id", id},
                                                        {"revision_id", issue("rev")},
                                                        {"archive_sha256", fields["revision_label"]},
                                                        {"extra", 1}}
                                             .dump());
    }
    if (endpoint == "enterprise/process-runs") {
      if (!bearer_is(request, access_token)) return refused();
      if (!body.is_object() || !body.contains("runs")) return ScriptedResponse::json(400, R"({"message":"Bad report"})");
      return ScriptedResponse::json(200, R"({"accepted":true})");
    }
    if (endpoint.starts_with("quality/runs/")) {
      if (!bearer_is(request, access_token)) return refused();
      return quality_answer(endpoint.substr(13));
    }
    if (endpoint == "artifacts/manifest") {
      if (!bearer_is(request, access_token)) return refused();
      return ScriptedResponse::json(200, manifest_envelope);
    }
    return ScriptedResponse::json(404, R"({"message":"Unknown endpoint"})");
  }
};

// Walks a multipart/form-data body from delimiter to delimiter and returns its parts in order. A
// request of another type gives an empty list; a part cut off in the middle ends the walk, keeping
// the parts already read.
std::vector<FakeFormPart> form_parts(const RecordedRequest& request) {
  std::vector<FakeFormPart> parts;
  const std::string type = request.header("content-type").value_or("");
  const auto at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return parts;
  // Everything after "boundary=" is taken, so it has to be the header's last parameter and
  // unquoted.
  const std::string delimiter = "--" + type.substr(at + 9);
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes straight after the delimiter mark the end of the form.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // The CRLF before the next delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the value. Line ends within a file's bytes are kept.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FakeFormPart part;
    part.value = body.substr(head_end + 4, next - head_end - 4);
    // For the key "name" it skips six characters, the length of name=", and reads up to the
    // closing quote. The first match counts, so name has to stand before filename, which ends in
    // the same letters.
    auto quoted = [&](const std::string& key) -> std::optional<std::string> {
      const auto start = head.find(key + "=\"");
      if (start == std::string::npos) return std::nullopt;
      const auto from = start + key.size() + 2;
      return head.substr(from, head.find('"', from) - from);
    };
    part.name = quoted("name").value_or("");
    part.file_name = quoted("filename");
    // The skipped 14 characters are the header's name, colon and space. On the last header line
    // there is no CRLF left to find; the length is then huge and substr stops at the end of the
    // head.
    if (const auto ct = head.find("Content-Type: "); ct != std::string::npos)
      part.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    parts.push_back(std::move(part));
    // Skips the CRLF so that pos is on the delimiter itself, where the loop expects it.
    pos = next + 2;
  }
  return parts;
}

std::string enterprise_path(std::string_view endpoint) { return "/api/v2/desktop/" + std::string(endpoint); }

FakeEnterpriseServer::FakeEnterpriseServer()
    : server_(FakeProviderServer::Options{.tls = true}), state_(std::make_shared<State>()) {
  // The responder shares ownership of the State and holds the lock for the whole answer, so a
  // token check and the change that follows cannot mix with another request.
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

void FakeEnterpriseServer::set_role(std::string role) {
  std::lock_guard lock(state_->mutex);
  state_->role = std::move(role);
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

// Stored without going through issue(), so secrets() does not return it. An empty token makes each
// refresh fail.
void FakeEnterpriseServer::set_refresh_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_token = std::move(token);
}

void FakeEnterpriseServer::script(std::string endpoint, ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[std::move(endpoint)].push_back(std::move(response));
}

void FakeEnterpriseServer::serve(std::string path, ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->served.insert_or_assign(std::move(path), std::move(response));
}

std::string FakeEnterpriseServer::base_url() const { return server_.base_url(); }

void FakeEnterpriseServer::set_manifest(std::string envelope_json) {
  std::lock_guard lock(state_->mutex);
  state_->manifest_envelope = std::move(envelope_json);
}

// Parsed right away, so malformed JSON throws in the calling test and not later in the server.
void FakeEnterpriseServer::set_quality_prepare(std::string answer_json) {
  std::lock_guard lock(state_->mutex);
  state_->quality_prepare = nlohmann::json::parse(answer_json);
}

// Sets the count and does not add to it; zero lets the step succeed again.
void FakeEnterpriseServer::fail_quality_step(std::string step_segment, int times) {
  std::lock_guard lock(state_->mutex);
  state_->step_failures[std::move(step_segment)] = times;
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

// Covers replaced tokens as well as current ones, and the ids made by issue(). The account token
// is added apart because the test supplies it.
std::vector<std::string> FakeEnterpriseServer::secrets() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out = state_->issued;
  if (!state_->account_token.empty()) out.push_back(state_->account_token);
  return out;
}

// Empty before the first connect and after a disconnect.
std::string FakeEnterpriseServer::access_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->access_token;
}

}  // namespace morvane::testing

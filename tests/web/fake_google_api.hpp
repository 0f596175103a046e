#pragma once

// A fake of the Google Drive, Docs, Sheets and Gmail APIs on 127.0.0.1, over
// the shared recording server. Every request must carry "Authorization:
// Bearer" with an accepted token (else 401). Answers are scripted by method
// and raw path (as sent, percent-encoding kept); documents are scripted by
// their raw path segment, and a read with "fields=body/content/endIndex"
// gets only the end indexes. Anything unscripted is a 404.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"
#include "utils/form_url.hpp"

namespace morvane::web::testing {

using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;

inline constexpr const char* kApiToken = "at-api-7d1e";
inline constexpr const char* kNotFoundBody = R"({"error":{"code":404,"message":"Requested entity was not found."}})";

class FakeGoogleApi {
 public:
  FakeGoogleApi() : state_(std::make_shared<State>()) {
    state_->tokens.insert(kApiToken);
    server_.set_responder([state = state_](const RecordedRequest& request) { return state->answer(request); });
  }

  void accept_token(const std::string& token) {
    std::lock_guard lock(state_->mutex);
    state_->tokens.insert(token);
  }
  // The answer to every `method` request of this raw path, whatever its query.
  void reply(const std::string& method, const std::string& path, std::uint16_t status, std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->replies[{method, path}] = {status, std::move(body)};
  }
  void document(const std::string& raw_id, nlohmann::json document) {
    reply("GET", "/v1/documents/" + raw_id, 200, document.dump());
  }
  // A message and its metadata form are the same scripted text here.
  void message(const std::string& raw_id, std::string body) {
    reply("GET", "/gmail/v1/users/me/messages/" + raw_id, 200, std::move(body));
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(const std::string& path_prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests())
      if (request.path.starts_with(path_prefix)) out.push_back(std::move(request));
    return out;
  }
  std::size_t request_count() const { return server_.request_count(); }
  std::string base_url() const { return server_.base_url(); }
  // MORVANE_TEST_SERVICE_ORIGINS entries for the four APIs.
  std::string origins() const {
    return fmt::format("google_drive={0},gmail={0},google_docs={0},google_sheets={0}", base_url());
  }

 private:
  struct Reply {
    std::uint16_t status = 200;
    std::string body;
  };
  struct State {
    std::mutex mutex;
    std::set<std::string> tokens;
    std::map<std::pair<std::string, std::string>, Reply> replies;

    std::optional<ScriptedResponse> answer(const RecordedRequest& request) {
      std::lock_guard lock(mutex);
      const auto bearer = request.header("authorization");
      if (!bearer || !bearer->starts_with("Bearer ") || !tokens.contains(bearer->substr(7)))
        return ScriptedResponse::json(
            401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials."}})");
      const auto found = replies.find({request.method, request.path});
      if (found == replies.end()) return ScriptedResponse::json(404, kNotFoundBody);
      const Reply& reply = found->second;
      if (request.path.starts_with("/v1/documents/") && reply.status == 200 && asks_end_indexes(request))
        return ScriptedResponse::json(200, end_indexes(reply.body));
      return ScriptedResponse::json(reply.status, reply.body);
    }

    static bool asks_end_indexes(const RecordedRequest& request) {
      const auto mark = request.target.find('?');
      if (mark == std::string::npos) return false;
      for (const auto& [key, value] : form_url_decode_pairs(request.target.substr(mark + 1)))
        if (key == "fields" && value == "body/content/endIndex") return true;
      return false;
    }

    static std::string end_indexes(const std::string& document_text) {
      const nlohmann::json document = nlohmann::json::parse(document_text);
      nlohmann::json content = nlohmann::json::array();
      for (const auto& element : document["body"]["content"]) {
        nlohmann::json kept = nlohmann::json::object();
        if (element.contains("endIndex")) kept["endIndex"] = element["endIndex"];
        content.push_back(std::move(kept));
      }
      return nlohmann::json({{"body", {{"content", content}}}}).dump();
    }
  };

  FakeProviderServer server_;
  std::shared_ptr<State> state_;
};

// A paragraph element of a document.
inline nlohmann::json paragraph(const std::string& text, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json run = nlohmann::json::object();
  run["textRun"]["content"] = text;
  nlohmann::json element = nlohmann::json::object();
  element["paragraph"]["elements"] = nlohmann::json::array({run});
  element["paragraph"].update(extra);
  return element;
}

inline nlohmann::json document_of(nlohmann::json content, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json document = {{"documentId", "d"}, {"title", "Notes"}, {"revisionId", "r1"},
                             {"body", {{"content", std::move(content)}}}};
  document.update(extra);
  return document;
}

}  // namespace morvane::web::testing

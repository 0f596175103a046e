#pragma once

// The built program with Google accounts signed in against the OAuth fake
// and the four Google APIs on their fake: a model on the fake provider calls
// the Google tools, writes are approved, and the test reads what the program
// told the model.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_program.hpp"
#include "fake_google.hpp"
#include "loopback_client.hpp"
#include "utils/form_url.hpp"
#include "web/fake_google_api.hpp"
#include "web_tools_program.hpp"

namespace morvane::connections::testing {

using web::testing::FakeGoogleApi;

inline constexpr const char* kDriveReadScopes =
    "openid email profile https://www.googleapis.com/auth/drive.readonly "
    "https://www.googleapis.com/auth/drive.metadata.readonly";

class GoogleToolsHeadlessTest : public ::testing::Test {
 protected:
  GoogleToolsHeadlessTest() { start(0); }
  ~GoogleToolsHeadlessTest() override { program_->stop(); }

  // Stops the program, changes its database, starts it again; the model's
  // key went with the old process's memory store and is saved again.
  void restart_with(const std::string& sql) {
    program_->stop();
    program_.reset();
    app::testing::Database(app::testing::data_folder(home_)).exec(sql);
    start(1);
  }

  // Signs in to a Google service through the program's redirect listener;
  // returns the connection's id.
  std::string sign_in(const std::string& service, const std::string& profile, Grant grant) {
    const std::string code = fmt::format("code-{}", ++codes_);
    api_.accept_token(grant.access_token);
    oauth_.issue_code(code, std::move(grant));
    const json started = program_->value(
        "begin_internal_tool_connection",
        {{"input", {{"provider", "google"}, {"service", service}, {"scopeProfile", profile}}}});
    const std::string url = started.value("authorizationUrl", "");
    std::string state, redirect;
    for (const auto& [key, value] : form_url_decode_pairs(url.substr(url.find('?') + 1))) {
      if (key == "state") state = value;
      if (key == "redirect_uri") redirect = value;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    send_to_listener(port, get_request(fmt::format("/?code={}&state={}", code, state)));
    const json polled = program_->value("poll_internal_tool_connection", {{"authSessionId", started["authSessionId"]}});
    EXPECT_EQ(polled["status"], "connected") << polled;
    return polled["connection"].value("id", "");
  }

  // One run whose model makes the call, every write it waits on approved;
  // what the model was told.
  std::string call(const std::string& tool_id, const json& arguments) {
    const std::string call_id = fmt::format("call_g{}", ++calls_);
    model_.enqueue(tool_call_reply(tool_id, arguments, call_id));
    return run_to_end(call_id);
  }

  // The capability ids a search for `term` found.
  std::vector<std::string> search(const std::string& term) {
    const std::string call_id = fmt::format("call_s{}", ++calls_);
    const json found = morvane::testing::function_call(call_id, "internal_capabilities_search",
                                                       {{"query", json::array({term})}});
    model_.enqueue(ScriptedResponse::json(200, app::testing::responses_object(std::nullopt, {found}).dump()));
    const json output = json::parse(run_to_end(call_id), nullptr, false);
    std::set<std::string> texts;
    collect_strings(output, texts);
    std::vector<std::string> ids;
    for (const auto& text : texts)
      if (text.starts_with(term) && text != term) ids.push_back(text);
    return ids;
  }

  std::size_t refreshes() const {
    std::size_t count = 0;
    for (const auto& request : oauth_.requests_to("/token"))
      if (request.body.find("grant_type=refresh_token") != std::string::npos) ++count;
    return count;
  }

  TempFolder home_;
  FakeGoogle oauth_;
  FakeGoogleApi api_;
  FakeProviderServer model_;
  std::optional<ChatProgram> program_;

 private:
  void start(std::uint64_t settings_revision) {
    program_.emplace(home_, std::vector<std::pair<std::string, std::string>>{
                                {"MORVANE_TEST_SERVICE_ORIGINS", oauth_.origins() + "," + api_.origins()},
                                {"MORVANE_TEST_GOOGLE_OAUTH_FILE", write_client_file(home_.path()).string()}});
    program_->save_endpoint(model_, true, settings_revision);
  }

  std::string run_to_end(const std::string& call_id) {
    model_.enqueue(answer_reply("Done"));
    const std::size_t before = model_.request_count();
    const std::size_t from = program_->mark();
    const std::string conversation = program_->new_conversation();
    program_->value("send_message",
                   {{"conversationId", conversation}, {"content", "Use Google"}, {"runConfig", kPlainRun}});
    std::int64_t after = 0;
    for (int round = 0; round < 4; ++round) {
      const json progress = program_->wait_event(
          "agent-progress",
          [&](const json& p) {
            return p["sequence"].get<std::int64_t>() > after &&
                   (p["status"] == "completed" || p["status"] == "waiting" || p["status"] == "failed");
          },
          from);
      if (progress.is_null() || progress["status"] == "failed") break;
      if (progress["status"] == "completed") {
        if (model_.request_count() != before + 2) break;
        return tool_output(model_.requests()[before + 1], call_id);
      }
      after = progress["sequence"].get<std::int64_t>();
      program_->value("approve_pending_write", {{"conversationId", conversation}});
    }
    ADD_FAILURE() << call_id << ": the run did not come back to the model";
    return "";
  }

  int codes_ = 0;
  int calls_ = 0;
};

}  // namespace morvane::connections::testing

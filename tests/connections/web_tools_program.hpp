#pragma once

// The built program with the web tools switched on by the test: a model on
// the fake provider calls "internal.web.fetch" and "internal.web.search", and
// the test reads what the program told the model.
//
// "site.test" is a page server on 127.0.0.2, known only to the program's test
// resolver (which also sends "localhost" and "x" there, so a refused name
// that was looked up and fetched anyway shows up on it); the connection
// recorder on 127.0.0.1 is a private target nothing may even connect to; one
// search fake stands for Brave Search and Tavily.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chat_program.hpp"
#include "connection_recorder.hpp"
#include "web/fake_site.hpp"
#include "web/web_fetch.hpp"

namespace morvane::connections::testing {

using app::testing::answer_reply;
using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::tool_call_reply;
using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

inline const json kPlainRun = {{"streamingEnabled", false}};
inline constexpr const char* kWebGroup = "Internal Web: opt-in public web fetch and provider-backed search.";
inline constexpr const char* kBraveKey = "bsk-headless-1";
inline constexpr const char* kTavilyKey = "tvly-headless-1";

inline json web_input(bool fetch, bool search, const std::string& provider = "brave") {
  return {{"input", {{"fetchEnabled", fetch}, {"searchEnabled", search}, {"searchProvider", provider}}}};
}

inline void collect_strings(const json& value, std::set<std::string>& out) {
  if (value.is_string()) out.insert(value.get<std::string>());
  if (value.is_structured())
    for (const auto& item : value) collect_strings(item, out);
}

// The texts a model request carries that the one before it did not: the
// calls and tool results of the turn in between.
inline std::string new_texts(const RecordedRequest& before, const RecordedRequest& after) {
  std::set<std::string> seen, now;
  collect_strings(json::parse(before.body), seen);
  collect_strings(json::parse(after.body), now);
  std::string out;
  for (const auto& text : now)
    if (!seen.contains(text)) out += text + "\n";
  return out;
}

// What the model was told for one call: the tool output of `call_id` in a
// later request, as text.
inline std::string tool_output(const RecordedRequest& request, const std::string& call_id) {
  for (const auto& item : json::parse(request.body).value("input", json::array()))
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id)
      return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
  return "no output for " + call_id;
}

// Runs each call in a run of its own, so no answer can stand in for another,
// and returns what the model was told for each.
inline std::vector<std::string> tool_outputs(ChatProgram& program, FakeProviderServer& model,
                                             const std::string& conversation, const std::string& tool_id,
                                             const std::vector<json>& calls) {
  std::vector<std::string> outputs;
  for (const auto& arguments : calls) {
    const std::string call_id =
        fmt::format("call_{}_{}", tool_id.substr(tool_id.rfind('.') + 1), model.request_count());
    const auto mark = program.mark();
    const auto before = model.request_count();
    model.enqueue(tool_call_reply(tool_id, arguments, call_id));
    model.enqueue(answer_reply("Done"));
    program.value("send_message",
                  {{"conversationId", conversation}, {"content", "Use the web"}, {"runConfig", kPlainRun}});
    if (program.wait_progress("completed", "Run completed", mark).is_null() ||
        model.request_count() != before + 2) {
      ADD_FAILURE() << arguments << ": the run did not come back to the model";
      outputs.push_back("");
      continue;
    }
    outputs.push_back(tool_output(model.requests()[before + 1], call_id));
  }
  return outputs;
}

// The tool's own result inside a tool output the model read; null when the
// call failed.
inline json structured_result(const std::string& output) {
  const json record = json::parse(output, nullptr, false);
  if (!record.is_object() || record.value("ok", false) != true) return json();
  return record.value("output", json::object()).value("structuredContent", json());
}

// The error text of a failed call as the model read it; empty when the call
// succeeded.
inline std::string tool_error(const std::string& output) {
  const json record = json::parse(output, nullptr, false);
  if (!record.is_object() || record.value("ok", true) != false) return "";
  const json error = record.value("output", json::object()).value("error", json());
  return error.is_string() ? error.get<std::string>() : error.dump();
}

struct FetchCase {
  json arguments;
  std::string text;
};

// The call's output must carry the case's text.
inline void expect_fetch_outputs(ChatProgram& program, FakeProviderServer& model, const std::string& conversation,
                                 const std::vector<FetchCase>& cases) {
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(c.arguments);
  const auto outputs = tool_outputs(program, model, conversation, "internal.web.fetch", calls);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(outputs[i].find(cases[i].text), std::string::npos) << cases[i].arguments << "\n" << outputs[i];
}

// A fetch result as the model read it, and the members a case pins.
struct ResultCase {
  json arguments;
  json members;
};

inline void expect_fetch_results(ChatProgram& program, FakeProviderServer& model, const std::string& conversation,
                                 const std::vector<ResultCase>& cases) {
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(c.arguments);
  const auto outputs = tool_outputs(program, model, conversation, "internal.web.fetch", calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json result = structured_result(outputs[i]);
    const std::string shown = outputs[i].substr(0, 2000);
    ASSERT_TRUE(result.is_object()) << cases[i].arguments << "\n" << shown;
    for (const auto& [name, value] : cases[i].members.items())
      EXPECT_EQ(result.value(name, json()), value) << cases[i].arguments << " " << name << "\n" << shown;
  }
}

class WebToolsHeadlessTest : public ::testing::Test {
 protected:
  WebToolsHeadlessTest()
      : program_(home_, {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2,localhost=127.0.0.2,x=127.0.0.2"},
                         {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"},
                         {"MORVANE_TEST_SERVICE_ORIGINS",
                          fmt::format("brave={0},tavily={0}", search_.base_url())}}) {
    search_.set_responder([](const RecordedRequest& request) { return answer_search(request); });
    origin_.set_responder(
        [this](const RecordedRequest& request) { return web::testing::site_page(request.path, recorder_.url("/")); });
    program_.save_endpoint(model_);
    conversation_ = program_.new_conversation();
  }
  ~WebToolsHeadlessTest() override { program_.stop(); }

  std::string site(const std::string& path) const { return fmt::format("http://site.test:{}{}", origin_.port(), path); }

  void run(const std::string& content) {
    program_.value("send_message", {{"conversationId", conversation_}, {"content", content}, {"runConfig", kPlainRun}});
  }

  // Brave Search checks its token header; Tavily reads the key from the body
  // and, as a real service may, echoes a wrong one in its refusal.
  static std::optional<ScriptedResponse> answer_search(const RecordedRequest& request) {
    if (request.path == "/res/v1/web/search") {
      if (request.header("x-subscription-token") != kBraveKey) return ScriptedResponse::json(401, "{}");
      return ScriptedResponse::json(200, R"({"web":{"results":[{"title":"Rust","url":"https://r.test/"},
          {"title":"N","url":"https://n.test/","description":null,"profile":{"name":"N"}}]}})");
    }
    if (request.path == "/search" && request.method == "POST") {
      const json body = json::parse(request.body, nullptr, false);
      const std::string key = body.is_object() ? body.value("api_key", "") : "";
      if (key != kTavilyKey) return ScriptedResponse::json(401, json({{"detail", "Invalid API key: " + key}}).dump());
      return ScriptedResponse::json(200, R"({"results":[{"title":"T","url":"https://t.test/","content":"C"}]})");
    }
    return std::nullopt;
  }

  TempFolder home_;
  FakeProviderServer search_;
  FakeProviderServer model_;
  FakeProviderServer origin_{{.address = "127.0.0.2"}};
  ConnectionRecorder recorder_;
  ChatProgram program_;
  std::string conversation_;
};

}  // namespace morvane::connections::testing

/*
 * Runs the A2A agent commands from end to end: each test starts a program on a temporary home
 * folder, sends commands with JSON arguments and checks the answers. A scripted HTTP server
 * usually plays the remote agent, so a test can choose the card that is served and inspect the
 * request that arrived. Saving stores an agent, starting it fetches its card, and the listings
 * show what came of both. Tests that look into the database do so after stopping the program that
 * wrote it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "app/child_process.hpp"
#include "app/headless_program.hpp"
#include "fake_provider/fake_provider_server.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::a2a::a2a_commands_headless_test {
namespace {

using app::testing::data_folder;
using app::testing::Database;
using app::testing::database_bytes;
using app::testing::keyring_item;
using app::testing::secret_reference;
using app::testing::Program;
using app::testing::TempFolder;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;
namespace fs = std::filesystem;

// The blanks around the name, the card URL and the header value exercise trimming: the tests
// expect "peer", the bare URL and "X-Key: k-7Qz" back. There is no id, so saving this makes a new
// agent.
json peer_config(const std::string& card_url) {
  return {{"name", " peer "},
          {"cardUrl", " " + card_url + " "},
          {"enabled", true},
          {"headers", json::array({{{"name", "X-Key"}, {"value", " k-7Qz "}, {"secret", true}}})}};
}

// A card with uneven but acceptable content. The binding is in lower case and is listed as
// "JSONRPC". The skills are listed as "a", "b", "c": a plain string counts, an id stands in for a
// missing name, the second "a" is dropped, and so are the object with neither name nor id and the
// number 7. Of the capabilities, the false one is left out while the empty array counts.
json peer_card(const FakeProviderServer& server) {
  return {{"name", "Peer"},
          {"supportedInterfaces",
           json::array({{{"protocolBinding", "jsonrpc"}, {"protocolVersion", "1.0"}, {"url", server.url("/rpc")}}})},
          {"capabilities", {{"streaming", true}, {"pushNotifications", false}, {"extensions", json::array()}}},
          {"skills", json::array({"b", {{"name", "a"}}, {{"id", "c"}}, {{"name", "a"}}, {{"tags", json::array()}}, 7})}};
}

// Parses the raw answer again, because nlohmann::json sorts object keys and would hide the order
// they were sent in. It has to be called before the next ask, while raw() still holds the answer
// in question.
nlohmann::ordered_json ordered_value(const Program& program) {
  return nlohmann::ordered_json::parse(program.raw())["value"];
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// An error that is not a string comes back as the whole raw answer, so the caller's comparison
// fails and shows what was really sent.
std::string error_of(Program& program, const std::string& command, const json& args) {
  auto answer = program.ask(command, args);
  EXPECT_EQ(answer["ok"], false) << program.raw();
  return answer["error"].is_string() ? answer["error"].get<std::string>() : program.raw();
}

// A refused save is recorded as a failure but does not end the test, since EXPECT goes on.
json saved(Program& program, const json& config) {
  auto answer = program.ask("save_a2a_agent", {{"config", config}});
  EXPECT_EQ(answer["ok"], true) << program.raw();
  return answer["value"];
}

// Starts the agent, which must come up ready, and answers the one card listed.
json started_card(Program& program, const std::string& id) {
  auto started = program.ask("start_a2a_agent", {{"id", id}});
  EXPECT_EQ(started["ok"], true) << program.raw();
  EXPECT_EQ(started["value"]["state"], "running");
  EXPECT_EQ(started["value"]["detail"], "Agent Card loaded; JSONRPC 1.0 interface ready");
  auto cards = program.ask("list_a2a_agent_cards")["value"];
  EXPECT_EQ(cards.size(), 1u) << program.raw();
  // The size check above records a failure and goes on, so an empty list still gets here and needs
  // something to answer.
  return cards.empty() ? json::object() : cards[0];
}

// The refused saves all go to one program and the list is read after the last of them, so a record
// left by any of them would show up.
TEST(A2aCommandsHeadless, RefusedSavesStoreNothing) {
  TempFolder home;
  Program program(home);
  // Takes the config by value, so `base` stays as it is for the next case.
  auto with = [](json config, const std::string& key, json value) {
    config[key] = std::move(value);
    return config;
  };
  const json base = {{"name", "a"}, {"cardUrl", "http://127.0.0.1:9/c"}, {"enabled", true}};
  // `with` can set a key but not remove one, hence a config of its own for the missing field.
  json no_enabled = base;
  no_enabled.erase("enabled");
  // Each case changes one thing in a config that is otherwise acceptable, so the message can be
  // put down to that change. The timeout and the polling interval are tried below and above their
  // ranges. Header names are compared trimmed and without regard to case, which makes "X-Key" and
  // " x-key " duplicates.
  const std::vector<std::pair<json, std::string>> cases = {
      {with(base, "cardUrl", "http://127.0.0.2/c"), kNeedsHttps},
      {with(base, "cardUrl", "ftp://127.0.0.1/c"), kCardUrlScheme},
      {with(base, "cardUrl", "/card"), "Invalid A2A Agent Card URL: relative URL without a base"},
      {with(base, "name", "  "), kNameRequired},
      {with(base, "timeoutSeconds", 4), kTimeoutRange},
      {with(base, "timeoutSeconds", 86401), kTimeoutRange},
      {with(base, "pollingIntervalSeconds", 0), kPollingRange},
      {with(base, "pollingIntervalSeconds", 301), kPollingRange},
      {with(base, "headers", json::array({{{"name", "a2a-version"}, {"value", "2"}}})),
       "A2A header 'a2a-version' is managed by Morvane"},
      {with(base, "headers", json::array({{{"name", "X-Key"}}, {{"name", " x-key "}}})),
       "A2A header 'x-key' is duplicated"},
      {with(base, "headers", json::array({{{"name", "X Key"}}})), "A2A header name 'X Key' is invalid"},
      {with(base, "headers", json::array({{{"name", " "}}})), kHeaderNameEmpty},
      {no_enabled, "invalid args `config` for command `save_a2a_agent`: missing field `enabled`"},
      {with(base, "id", "a2a-nope"), "A2A agent 'a2a-nope' was not found"},
  };
  // The dumped config tells which case failed, as the loop shares one line.
  for (const auto& [config, message] : cases)
    EXPECT_EQ(error_of(program, "save_a2a_agent", {{"config", config}}), message) << config.dump();
  EXPECT_EQ(program.ask("list_a2a_agents")["value"], json::array());

  // 127.1 is 127.0.0.1 to the URL parser; the text is kept as entered.
  EXPECT_EQ(saved(program, with(base, "cardUrl", "http://127.1:9/c"))["cardUrl"], "http://127.1:9/c");
  // The list was empty before the save above, so the one entry is that agent.
  EXPECT_EQ(program.ask("list_a2a_agents")["value"].size(), 1u);
  program.stop();
}

TEST(A2aCommandsHeadless, SaveAnswersTheRecordAndKeepsSecretValuesOutOfTheRow) {
  TempFolder home;
  Program program(home);
  auto answer = program.ask("save_a2a_agent", {{"config", peer_config("http://127.0.0.1:9/card")}});
  ASSERT_EQ(answer["ok"], true) << program.raw();
  const auto record = ordered_value(program);
  // ElementsAre compares the order as well, so a key that is added, dropped or moved fails here.
  EXPECT_THAT(keys_of(record),
              ::testing::ElementsAre("id", "name", "description", "cardUrl", "enabled", "timeoutSeconds",
                                     "pollingIntervalSeconds", "headers", "selectedInterfaceUrl", "protocolVersion",
                                     "protocolBinding", "capabilities", "securitySchemes", "cardUpdatedAt",
                                     "createdAt", "source", "enterpriseId", "enterpriseArtifactId", "revision",
                                     "managed", "syncStatus", "lastSyncError"));
  const std::string id = record["id"];
  EXPECT_TRUE(id.starts_with("a2a-")) << id;
  EXPECT_EQ(record["name"], "peer");
  EXPECT_EQ(record["cardUrl"], "http://127.0.0.1:9/card");
  // The config gives neither number, so 300 and 1 are the defaults.
  EXPECT_EQ(record["timeoutSeconds"], 300);
  EXPECT_EQ(record["pollingIntervalSeconds"], 1);
  EXPECT_EQ(record["description"], nullptr);
  // No card has been fetched yet, so these are empty containers and not null.
  EXPECT_EQ(record["capabilities"], nlohmann::ordered_json::array());
  EXPECT_EQ(record["securitySchemes"], nlohmann::ordered_json::object());
  EXPECT_EQ(record["source"], "local");
  EXPECT_EQ(record["managed"], false);
  // The answer says that a value is configured but does not carry it.
  EXPECT_EQ(record["headers"].dump(), R"([{"name":"X-Key","secret":true,"configured":true}])");
  // Without an id this counts as a new agent, so the name collides although the card URL differs.
  EXPECT_EQ(error_of(program, "save_a2a_agent", {{"config", peer_config("http://127.0.0.1:9/other")}}), kDuplicateName);

  // Without a value: configured true keeps the stored one, false drops it.
  json again = peer_config("http://127.0.0.1:9/card");
  // With the id the save updates the stored agent, whose own name is then no duplicate.
  again["id"] = id;
  again["headers"] = json::array({{{"name", "X-Key"}, {"secret", true}, {"configured", true}}});
  EXPECT_EQ(saved(program, again)["headers"][0]["configured"], true);
  again["headers"][0]["configured"] = false;
  EXPECT_EQ(saved(program, again)["headers"][0]["configured"], false);
  program.stop();

  Database db(data_folder(home));
  EXPECT_EQ(db.text("SELECT headers_json FROM a2a_agents"), R"([{"name":"X-Key","secret":true,"configured":false}])");
  // The last save dropped the value, so the agent may not own a secret reference any more.
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs WHERE owner_id = '" + id + "'"), "0");
}

TEST(A2aCommandsHeadless, StartFetchesTheCardWithTheAgentsHeadersAndStopClearsIt) {
  TempFolder home;
  FakeProviderServer server;
  Program program(home);
  const std::string id = saved(program, peer_config(server.url("/card")))["id"];
  // Queued before the start, because the start command itself fetches the card and answers with
  // the outcome.
  server.enqueue(ScriptedResponse::json(200, peer_card(server).dump()));

  const json card = started_card(program, id);
  EXPECT_EQ(card["skills"], json::array({"a", "b", "c"}));
  EXPECT_EQ(card["capabilities"], json::array({"extensions", "streaming"}));
  EXPECT_EQ(card["protocolBinding"], "JSONRPC");
  EXPECT_EQ(card["selectedInterfaceUrl"], server.url("/rpc"));
  // The start also writes the chosen interface to the agent record, not just to the card listing.
  EXPECT_EQ(program.ask("list_a2a_agents")["value"][0]["selectedInterfaceUrl"], server.url("/rpc"));

  // The count includes the time of the save, so saving alone sent nothing. It is an ASSERT because
  // the next line reads the first request.
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  // The engine's own Host and User-Agent aside, in the order sent: no
  // Accept-Encoding either.
  std::vector<std::string> ours;
  for (const auto& [name, value] : request.headers)
    if (name != "Host" && name != "User-Agent") ours.push_back(name + ": " + value);
  // An exact count makes an extra header fail, and as an ASSERT it guards the indexing below.
  ASSERT_EQ(ours.size(), 4u) << ::testing::PrintToString(ours);
  EXPECT_EQ(ours[0], "X-Key: k-7Qz");
  EXPECT_EQ(ours[1], "A2A-Version: 1.0");
  EXPECT_EQ(ours[2], "Accept: application/json");
  // The two ids differ from run to run, so only the shape is matched: version 00, 32 and 16 hex
  // digits, flags 01.
  EXPECT_TRUE(morvane::testing::whole_match(ours[3], "traceparent: 00-[0-9a-f]{32}-[0-9a-f]{16}-01")) << ours[3];
  EXPECT_FALSE(request.header("content-type"));

  auto stopped = program.ask("stop_a2a_agent", {{"id", id}});
  EXPECT_EQ(stopped["value"]["state"], "stopped") << program.raw();
  EXPECT_EQ(stopped["value"]["detail"], "Discovery cache cleared");
  // Stopping empties the card listing, while the agent keeps its entry among the statuses.
  EXPECT_EQ(program.ask("list_a2a_agent_cards")["value"], json::array());
  EXPECT_EQ(program.ask("list_a2a_runtime_statuses")["value"][0]["state"], "stopped");
  EXPECT_EQ(error_of(program, "start_a2a_agent", {{"id", "a2a-nope"}}), "A2A agent 'a2a-nope' was not found");
  program.stop();
}

// The card is stored as served, less the blanks between its tokens: its
// members in their order, a repeated key as often as written (the last one
// counting for the listing).
TEST(A2aCommandsHeadless, StartStoresTheCardTextWithoutBlanks) {
  TempFolder home;
  FakeProviderServer server;
  Program program(home);
  const std::string id = saved(program, peer_config(server.url("/card")))["id"];
  const std::string rpc = server.url("/rpc");
  // The body mixes newlines, a tab and a CRLF between the tokens and writes "name" twice, first
  // "Old" and then "Peer  Two".
  server.enqueue(ScriptedResponse::json(200, "{\n  \"name\": \"Old\",\n  \"supportedInterfaces\": [\n    {\"url\": \"" +
                                                 rpc + "\", \"protocolVersion\": \"1.0\", \"protocolBinding\": \"JSONRPC\"}\n  ],\n"
                                                 "  \"name\": \"Peer  Two\",\n\t\"skills\": [ { \"name\": \"s 1\", \"tags\": [ \"t\" ] } ]\r\n}\n"));

  const json card = started_card(program, id);
  // The double blank stands inside a string, so it must survive, unlike the blanks between tokens.
  EXPECT_EQ(card["name"], "Peer  Two");
  EXPECT_EQ(card["skills"], json::array({"s 1"}));
  program.stop();
  Database db(data_folder(home));
  // Compared as text, because parsing would sort the keys and merge the two names, hiding just
  // what is checked here.
  EXPECT_EQ(db.text("SELECT card_json FROM a2a_agents"),
            R"({"name":"Old","supportedInterfaces":[{"url":")" + rpc +
                R"(","protocolVersion":"1.0","protocolBinding":"JSONRPC"}],"name":"Peer  Two","skills":[{"name":"s 1","tags":["t"]}]})");
}

// An agent moved to another card URL no longer uses what the old card said.
TEST(A2aCommandsHeadless, MovingTheCardUrlForgetsTheOldDiscovery) {
  TempFolder home;
  FakeProviderServer first;
  FakeProviderServer second;
  Program program(home);
  json config = peer_config(first.url("/card"));
  // The right side runs first, so this save goes out without an id; the id it returns makes the
  // later save an update of the same agent.
  config["id"] = saved(program, config)["id"];
  first.enqueue(ScriptedResponse::json(200, peer_card(first).dump()));
  ASSERT_EQ(program.ask("start_a2a_agent", {{"id", config["id"]}})["ok"], true) << program.raw();

  config["cardUrl"] = second.url("/card");
  // Sent without a value, "configured" true keeps the stored one, so the secret stays while the
  // URL changes.
  config["headers"] = json::array({{{"name", "X-Key"}, {"secret", true}, {"configured", true}}});
  const json moved = saved(program, config);
  // The save alone clears the discovery: no start has run against the new URL yet.
  EXPECT_EQ(moved["selectedInterfaceUrl"], nullptr);
  EXPECT_EQ(moved["protocolBinding"], nullptr);
  EXPECT_EQ(moved["capabilities"], json::array());
  EXPECT_EQ(program.ask("list_a2a_agent_cards")["value"], json::array());

  second.enqueue(ScriptedResponse::json(200, peer_card(second).dump()));
  ASSERT_EQ(program.ask("start_a2a_agent", {{"id", config["id"]}})["ok"], true) << program.raw();
  // Each server's card names its own /rpc address, so this address can only come from the second
  // card.
  EXPECT_EQ(program.ask("list_a2a_agent_cards")["value"][0]["selectedInterfaceUrl"], second.url("/rpc"));
  program.stop();
}

// One agent goes through all the failures in turn, which also shows that a start can be tried
// again from the error state.
TEST(A2aCommandsHeadless, FailingStartsLeaveTheAgentInError) {
  TempFolder home;
  FakeProviderServer server;
  FakeProviderServer elsewhere;
  Program program(home);
  const std::string id = saved(program, peer_config(server.url("/card")))["id"];

  json bearer = peer_card(server);
  // The card demands a bearer token, but the agent sends only X-Key, so the start has to fail
  // although the card itself is well formed.
  bearer["securitySchemes"] = {{"bearer", {{"type", "http"}, {"scheme", "Bearer"}}}};
  bearer["security"] = json::array({{{"bearer", json::array()}}});
  json old_version = peer_card(server);
  // The version must match "1.0" as text; "1.0.0" leaves the card without a usable interface.
  old_version["supportedInterfaces"][0]["protocolVersion"] = "1.0.0";
  const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
      {ScriptedResponse::json(200, bearer.dump()), "A2A security scheme 'bearer' requires an Authorization header"},
      {ScriptedResponse::json(401, "{}"), "A2A Agent Card request returned HTTP 401"},
      {ScriptedResponse::json(200, old_version.dump()), kCardNoJsonRpc},
      {ScriptedResponse::json(200, "[1]"), kCardNotObject},
      {ScriptedResponse::text(200, "<html>"), "A2A Agent Card was not valid JSON: the body is not a JSON document"},
      {ScriptedResponse::json(302, "{}").with_header("Location", elsewhere.url("/card")),
       "A2A Agent Card request returned HTTP 302"},
  };
  for (const auto& [response, message] : cases) {
    // One response per start, so each case meets its own answer.
    server.enqueue(response);
    EXPECT_EQ(error_of(program, "start_a2a_agent", {{"id", id}}), message);
    // The failure must be kept as the agent's status too, with the same text the command answered.
    auto status = program.ask("list_a2a_runtime_statuses")["value"][0];
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["detail"], message);
  }
  // The 302 pointed here, so a count of zero shows that the redirect was not followed and the
  // agent's headers did not reach another server.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(program.ask("list_a2a_agent_cards")["value"], json::array());
  program.stop();
}

// An agent built on @a2a-js/sdk, from the npm prefix of test peers: its card
// is found and summarised as the fake's is.
TEST(A2aCommandsHeadless, TheSdkPeerStartsAlike) {
  if (!std::filesystem::exists(MORVANE_A2A_PEER_SDK))
    GTEST_SKIP() << "The A2A peer is not installed: run scripts/install-deps (make test does).";
  // The peer runs as a process of its own and has to be up before its address can be saved.
  app::testing::ChildProcess peer("/usr/bin/node", {MORVANE_A2A_PEER_SCRIPT}, {{"PATH", "/usr/bin:/bin"}});
  // The peer prints one line when it is ready. Waiting for it, for up to 20 seconds, keeps the
  // start below from racing the peer's own startup.
  const auto ready = peer.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(ready && ready->starts_with("listening ")) << peer.stderr_text();
  // "listening " is ten characters long, so what follows is the port: "listening 4100" gives
  // "4100".
  const std::string base = "http://127.0.0.1:" + ready->substr(10);

  TempFolder home;
  Program program(home);
  const std::string id = saved(program, peer_config(base + "/card"))["id"];
  const json card = started_card(program, id);
  EXPECT_EQ(card["name"], "SDK peer");
  EXPECT_EQ(card["skills"], json::array({"echo"}));
  EXPECT_EQ(card["capabilities"], json::array({"extensions"}));
  EXPECT_EQ(card["protocolBinding"], "JSONRPC");
  EXPECT_EQ(card["protocolVersion"], "1.0");
  EXPECT_EQ(card["selectedInterfaceUrl"], base + "/rpc");
  EXPECT_EQ(program.ask("list_a2a_agents")["value"][0]["selectedInterfaceUrl"], base + "/rpc");
  program.stop();
}

TEST(A2aCommandsHeadless, ServiceStartMarksAnEnabledAgentThatCannotBeReached) {
  TempFolder home;
  std::string closed;
  {
    // The server lives only within this block; its URL is kept, and nothing answers there once the
    // program runs.
    FakeProviderServer gone;
    closed = gone.url("/card");
  }
  Program program(home);
  json config = peer_config(closed);
  config["headers"] = json::array();
  saved(program, config);
  // The config has no id, so this save makes a second agent, and it needs another name to avoid
  // the duplicate check.
  config["name"] = "off";
  config["enabled"] = false;
  saved(program, config);
  // Starting the services succeeds even though one agent cannot be reached; that failure shows in
  // the agent's status only.
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  auto statuses = program.ask("list_a2a_runtime_statuses")["value"];
  ASSERT_EQ(statuses.size(), 2u) << program.raw();
  EXPECT_EQ(statuses[0]["state"], "error");
  // Only the beginning is compared, because the rest is the text of the connection error.
  EXPECT_THAT(statuses[0]["detail"].get<std::string>(),
              ::testing::StartsWith("Startup failed: A2A Agent Card request failed: "));
  // The disabled agent has the same dead URL, so "stopped" without a detail shows that it was not
  // tried.
  EXPECT_EQ(statuses[1]["state"], "stopped");
  EXPECT_EQ(statuses[1]["detail"], nullptr);
  program.stop();
}

// Against a private gnome-keyring in its own D-Bus session (this folder's
// CMakeLists.txt): a secret header's value lives in the Secret Service only.
class A2aKeyringHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no keyring is touched outside the
    // private session.
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
  }
  TempFolder home_;
};

TEST_F(A2aKeyringHeadless, SecretHeadersLiveOnlyInTheKeyringUntilTheAgentIsDeleted) {
  const std::vector<std::pair<std::string, std::string>> keyring = {{"MORVANE_TEST_CREDENTIAL_STORE", ""}};
  // Declared outside the block because the second program needs the id after the first has ended.
  std::string id;
  {
    Program program(home_, keyring);
    id = saved(program, peer_config("http://127.0.0.1:9/card"))["id"];
    program.stop();
  }
  const std::string reference = secret_reference(home_, "a2a_agent", id, "custom_header", "X-Key");
  // Without a reference the keyring lookups below would prove nothing, so the test ends here.
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(keyring_item(reference), "k-7Qz");
  // Searches the raw database bytes rather than one column, so the value would be found wherever
  // it had been written.
  EXPECT_EQ(database_bytes(home_).find("k-7Qz"), std::string::npos);

  Program program(home_, keyring);
  // This program has just started on the same home folder, so it knows of the header only from
  // what the first one stored.
  EXPECT_EQ(program.ask("list_a2a_agents")["value"][0]["headers"][0]["configured"], true) << program.raw();
  EXPECT_EQ(program.ask("delete_a2a_agent", {{"id", id}})["ok"], true) << program.raw();
  // Deleting the agent must take its keyring item along; an empty text means the reference no
  // longer finds a value.
  EXPECT_EQ(keyring_item(reference), "");
  EXPECT_EQ(error_of(program, "delete_a2a_agent", {{"id", id}}), fmt::format("A2A agent '{}' was not found", id));
  program.stop();
}

}  // namespace
}  // namespace morvane::a2a::a2a_commands_headless_test

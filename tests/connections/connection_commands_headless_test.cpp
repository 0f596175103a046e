#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/headless_program.hpp"
#include "fake_google.hpp"
#include "loopback_client.hpp"
#include "utils/base64.hpp"
#include "utils/form_url.hpp"
#include "utils/sha256.hpp"

namespace morvane::connections::testing::connection_commands_headless_test {
namespace {

using app::testing::Database;
using app::testing::database_bytes;
using app::testing::Program;
using app::testing::TempFolder;
using nlohmann::json;
namespace fs = std::filesystem;

// Size of the body the listener sends to the browser, counted after the blank line that ends the
// headers; a change to the page's wording changes this number.
constexpr std::size_t kReceivedPageBytes = 109;

// Opens the program's database file directly and parses the single text result as a number, so the
// query must yield one integer, as count(*) does. Callers stop the program first.
std::int64_t count_rows(const TempFolder& home, const std::string& sql) {
  Database db(home.path() / "com.morvane.desktop");
  return std::stoll(db.text(sql));
}

struct AuthorizationUrl {
  std::string base;
  std::vector<std::pair<std::string, std::string>> query;
  // Returns the first match for a repeated key and an empty string for an absent one, so a missing
  // parameter shows up as a failed comparison.
  std::string value(const std::string& key) const {
    for (const auto& [k, v] : query)
      if (k == key) return v;
    return {};
  }
};

AuthorizationUrl split_url(const std::string& url) {
  const auto mark = url.find('?');
  return {url.substr(0, mark), form_url_decode_pairs(url.substr(mark + 1))};
}

std::uint16_t listener_port(const AuthorizationUrl& url) {
  const std::string redirect = url.value("redirect_uri");
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
}

class ConnectionCommandsTest : public ::testing::Test {
 protected:
  // Points the program at the fake's origins and at a client file that is written into the home
  // folder on each call, so the file exists before the Program built from this list starts.
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"MORVANE_TEST_SERVICE_ORIGINS", google_.origins()},
            {"MORVANE_TEST_GOOGLE_OAUTH_FILE", write_client_file(home_.path()).string()}};
  }

  // The defaults describe a sign-in that is accepted; a test overrides one argument to reach a
  // particular refusal. The whole answer is returned, so callers can check either "value" or
  // "error".
  json begin(Program& program, const std::string& provider = "google", const std::string& service = "gmail",
             const std::string& profile = "read") {
    return program.ask("begin_internal_tool_connection",
                       {{"input", {{"provider", provider}, {"service", service}, {"scopeProfile", profile}}}});
  }

  TempFolder home_;
  FakeGoogle google_;
};

TEST_F(ConnectionCommandsTest, GoogleSignInExchangesTheCodeOnceAndKeepsTokensOutOfTheDatabase) {
  Program program(home_, env());
  google_.issue_code("c1");

  // The padded, capitalized name has to be accepted as the google provider.
  const json started = begin(program, " Google ");
  ASSERT_EQ(started["ok"], true) << program.raw();
  const std::string session = started["value"]["authSessionId"];
  EXPECT_TRUE(session.starts_with("oauth-")) << session;
  const AuthorizationUrl url = split_url(started["value"]["authorizationUrl"]);
  EXPECT_EQ(url.base, google_.base_url() + "/o/oauth2/auth");
  std::vector<std::string> keys;
  for (const auto& [key, value] : url.query) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method", "access_type", "prompt"}));
  // The scope is checked on the undecoded URL because split_url would hide the encoding: spaces
  // must appear as plus signs, and the colon and slashes as percent escapes.
  const std::string raw_url = started["value"]["authorizationUrl"];
  EXPECT_NE(raw_url.find("&scope=openid+email+profile+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly&"),
            std::string::npos)
      << raw_url;
  EXPECT_EQ(url.value("client_id"), kClientId);
  const std::uint16_t port = listener_port(url);
  EXPECT_EQ(url.value("redirect_uri"), fmt::format("http://127.0.0.1:{}", port));
  const std::string state = url.value("state");
  EXPECT_EQ(state.size(), 48u);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per base64url character that takes 43
  // characters without padding.
  EXPECT_EQ(url.value("code_challenge").size(), 43u);
  EXPECT_EQ(url.value("code_challenge_method"), "S256");

  // The browser's request comes a second after its connection.
  const std::string reply =
      send_to_listener(port, get_request(fmt::format("/?code=c1&state={}", state)), std::chrono::seconds(1));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, kReceivedPageBytes) << reply;

  // Two polls at once spend the code once.
  google_.token_delay(std::chrono::milliseconds(500));
  // The token reply is held for 500 ms so that the second poll can arrive while the first one's
  // exchange is still running. send does not wait for an answer, which is what lets both be
  // outstanding.
  const int first = program.send("poll_internal_tool_connection", {{"authSessionId", session}});
  const int second = program.send("poll_internal_tool_connection", {{"authSessionId", session}});
  std::map<int, json> polls;
  for (int i = 0; i < 2; ++i) {
    json answer = program.receive();
    // Answers may come back in either order, so they are filed by request id rather than by
    // arrival.
    polls[answer["id"].get<int>()] = answer;
  }
  ASSERT_EQ(polls[first]["ok"], true) << polls[first];
  ASSERT_EQ(polls[second]["ok"], true) << polls[second];
  // Either poll may win the exchange, so the statuses are compared without order: one must be
  // connected and the other pending.
  std::multiset<std::string> statuses = {polls[first]["value"]["status"], polls[second]["value"]["status"]};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"connected", "pending"}));
  const json& connected = polls[first]["value"]["status"] == "connected" ? polls[first] : polls[second];
  EXPECT_EQ(connected["value"]["connection"]["accountEmail"], "ada@example.test");
  EXPECT_EQ(connected["value"]["connection"]["service"], "gmail");
  EXPECT_TRUE(connected["value"]["error"].is_null());

  const auto tokens = google_.requests_to("/token");
  // The fake records refused requests as well, so a second attempt to spend the code would raise
  // this count even though it got a 400.
  ASSERT_EQ(tokens.size(), 1u);
  const auto form = form_url_decode_pairs(tokens[0].body);
  std::vector<std::string> fields;
  for (const auto& [key, value] : form) fields.push_back(key);
  EXPECT_EQ(fields, (std::vector<std::string>{"code", "client_id", "client_secret", "code_verifier", "redirect_uri",
                                              "grant_type"}));
  EXPECT_EQ(form[0].second, "c1");
  EXPECT_EQ(form[2].second, kClientSecret);
  // Positions follow the field order checked above, so index 3 is code_verifier. Hashing it must
  // reproduce the code_challenge sent at the start, which ties the exchange to this authorization
  // request.
  const std::string verifier = form[3].second;
  EXPECT_EQ(verifier.size(), 96u);
  const auto digest = sha256(verifier);
  EXPECT_EQ(base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            url.value("code_challenge"));
  EXPECT_EQ(form[4].second, url.value("redirect_uri"));
  EXPECT_EQ(form[5].second, "authorization_code");

  // The connection is handed over by one poll only; a later poll of the same session reports
  // completed with a null connection.
  const json later = program.ask("poll_internal_tool_connection", {{"authSessionId", session}});
  EXPECT_EQ(later["value"], json({{"authSessionId", session}, {"status", "completed"}, {"connection", nullptr},
                                  {"error", nullptr}}));

  // Listed beside the browser and web rows, by provider and service.
  ASSERT_EQ(program.ask("save_browser_connection", {{"input", {{"enabled", true}}}})["ok"], true);
  ASSERT_EQ(program.ask("save_web_connection",
                        {{"input", {{"fetchEnabled", true}, {"searchEnabled", false}, {"searchProvider", "brave"}}}})
                ["ok"],
            true);
  const json list = program.ask("list_internal_tool_connections");
  // Three rows sorted by provider: browser, google, web.
  ASSERT_EQ(list["value"].size(), 3u) << program.raw();
  EXPECT_EQ(list["value"][0]["provider"], "browser");
  EXPECT_EQ(list["value"][1]["service"], "gmail");
  EXPECT_EQ(list["value"][2]["provider"], "web");
  const std::string gmail_id = list["value"][1]["id"];
  program.stop();

  // The token reply carried an access, a refresh and an ID token, and three reference rows are
  // expected. The rows may name the secrets, but the byte search below shows that the values
  // themselves are not in the database.
  EXPECT_EQ(count_rows(home_, "SELECT count(*) FROM secret_refs WHERE kind = 'oauth_token'"), 3);
  const std::string bytes = database_bytes(home_);
  for (const char* secret : {kAccessToken, kRefreshToken, kIdToken, kClientSecret})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

  // Disconnecting revokes the refresh token; a refusing Google keeps nothing.
  google_.revocation_status(503);
  Program again(home_, env());
  // The memory store went with the first process: store the tokens again.
  google_.issue_code("c2");
  const json second_start = begin(again);
  const AuthorizationUrl second_url = split_url(second_start["value"]["authorizationUrl"]);
  send_to_listener(listener_port(second_url),
                   get_request(fmt::format("/?code=c2&state={}", second_url.value("state"))));
  // Clears the 500 ms hold set earlier, which would otherwise still apply, as the fake outlives
  // the first process.
  google_.token_delay({});
  const json relinked = again.ask("poll_internal_tool_connection",
                                  {{"authSessionId", second_start["value"]["authSessionId"]}});
  ASSERT_EQ(relinked["value"]["status"], "connected") << again.raw();
  // The userinfo endpoint describes the same account each time, so signing in again must update
  // the existing row and keep its id, not add a second one.
  EXPECT_EQ(relinked["value"]["connection"]["id"], gmail_id);
  const json gone = again.ask("disconnect_internal_tool_connection", {{"id", gmail_id}});
  // The disconnect succeeds with a null value although the revocation was answered with 503.
  EXPECT_EQ(gone, json({{"id", gone["id"]}, {"ok", true}, {"value", nullptr}}));
  const auto revocations = google_.requests_to("/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].body, std::string("token=") + kRefreshToken);
  const json missing = again.ask("disconnect_internal_tool_connection", {{"id", "x"}});
  EXPECT_EQ(missing["error"], "Internal tool connection 'x' was not found");
  // The browser and web rows saved by the first process remain; only the gmail row is gone.
  EXPECT_EQ(again.ask("list_internal_tool_connections")["value"].size(), 2u);
  again.stop();
  EXPECT_EQ(count_rows(home_, "SELECT count(*) FROM secret_refs WHERE owner_id = '" + gmail_id + "'"), 0);
}

TEST_F(ConnectionCommandsTest, SignInFailuresAnswerTheirTexts) {
  Program program(home_, env());
  // Each case plays one callback against a fresh session, as a failed callback settles the session
  // it belongs to.
  struct Case {
    std::string target;  // "{}" takes the session's state
    std::string error;
  };
  const Case cases[] = {
      {"/?code=c9&state=not-the-state", "OAuth state validation failed."},
      {"/?error=access_denied&state={}", "Authorization failed: access_denied"},
      {"/?code=c9", "Authorization callback did not include a code."},
  };
  for (const auto& c : cases) {
    const json started = begin(program);
    ASSERT_EQ(started["ok"], true) << program.raw();
    const AuthorizationUrl url = split_url(started["value"]["authorizationUrl"]);
    // The target is a format string known only at run time. fmt ignores unused arguments, so
    // targets without a placeholder go out unchanged.
    send_to_listener(listener_port(url), get_request(fmt::format(fmt::runtime(c.target), url.value("state"))));
    const json poll = program.ask("poll_internal_tool_connection", {{"authSessionId", started["value"]["authSessionId"]}});
    EXPECT_EQ(poll["value"]["status"], "error") << c.target;
    EXPECT_EQ(poll["value"]["error"], c.error) << c.target;
  }
  // A rejected callback must not reach the token endpoint.
  EXPECT_TRUE(google_.requests_to("/token").empty());

  const json started = begin(program);
  const std::string session = started["value"]["authSessionId"];
  // No callback has been sent for this session, so it is pending until the cancel, and a later
  // poll still finds it and reports cancelled rather than not found.
  EXPECT_EQ(program.ask("poll_internal_tool_connection", {{"authSessionId", session}})["value"]["status"], "pending");
  EXPECT_EQ(program.ask("cancel_internal_tool_connection", {{"authSessionId", session}})["value"], nullptr);
  EXPECT_EQ(program.ask("poll_internal_tool_connection", {{"authSessionId", session}})["value"]["status"],
            "cancelled");
  EXPECT_EQ(program.ask("poll_internal_tool_connection", {{"authSessionId", "oauth-x"}})["error"],
            "OAuth session 'oauth-x' was not found");
  EXPECT_EQ(program.ask("cancel_internal_tool_connection", {{"authSessionId", "oauth-x"}})["error"],
            "OAuth session 'oauth-x' was not found");

  EXPECT_EQ(begin(program, "github")["error"], "Unsupported OAuth provider 'github'");
  EXPECT_EQ(begin(program, "google", "gmail", "write")["error"],
            "Unsupported Google scope profile 'write' for service 'gmail'");
  program.stop();
}

TEST_F(ConnectionCommandsTest, SignInWithoutClientSettingsOpensNoListener) {
  // Builds its own environment instead of calling env(), which would write a client file;
  // absent.json is never created, so the settings cannot be read.
  Program program(home_, {{"MORVANE_TEST_SERVICE_ORIGINS", google_.origins()},
                          {"MORVANE_TEST_GOOGLE_OAUTH_FILE", (home_.path() / "absent.json").string()}});
  EXPECT_EQ(begin(program)["error"], "Google sign-in is not configured on this computer.");
  program.stop();
}

TEST_F(ConnectionCommandsTest, WebAndBrowserSettingsKeepTheKeyInTheSecretStore) {
  {
    Program program(home_, env());
    const json saved = program.ask(
        "save_web_connection", {{"input",
                                 {{"fetchEnabled", true},
                                  {"searchEnabled", false},
                                  {"searchProvider", " Tavily "},
                                  {"apiKey", " sk-7f3a9 "},
                                  {"cacheTtlMinutes", 0}}}});
    ASSERT_EQ(saved["ok"], true) << program.raw();
    const json& state = saved["value"];
    EXPECT_EQ(state["searchProvider"], "tavily");
    EXPECT_EQ(state["apiKeyConfigured"], true);
    // A lifetime of 0 is raised to the minimum of 1, and the stored metadata carries the raised
    // value too.
    EXPECT_EQ(state["cacheTtlMinutes"], 1);
    EXPECT_EQ(state["status"], "connected");
    // Fetching alone is enough to make the connection enabled, even with search off.
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(state["connection"]["metadataJson"],
              R"({"cacheTtlMinutes":1,"fetchEnabled":true,"searchEnabled":false})");
    EXPECT_EQ(state["connection"]["accountDisplayName"], "Web");
    EXPECT_EQ(state["connection"].size(), 16u);

    const json refused = program.ask(
        "save_web_connection",
        {{"input", {{"fetchEnabled", false}, {"searchEnabled", true}, {"searchProvider", "bing"}, {"apiKey", "k2"}}}});
    EXPECT_EQ(refused["error"], "Search provider must be 'brave' or 'tavily'.");
    // The refused save must leave the earlier state as it was: the provider stays tavily.
    EXPECT_EQ(program.ask("get_web_connection_state")["value"], state);
    program.stop();
  }
  EXPECT_EQ(count_rows(home_, "SELECT count(*) FROM secret_refs WHERE provider = 'tavily'"), 1);
  EXPECT_EQ(database_bytes(home_).find("sk-7f3a9"), std::string::npos);

  {
    Program program(home_, env());
    const json cleared = program.ask(
        "save_web_connection", {{"input",
                                 {{"fetchEnabled", true},
                                  {"searchEnabled", true},
                                  {"searchProvider", "tavily"},
                                  {"apiKey", nullptr}}}});
    EXPECT_EQ(cleared["value"]["apiKeyConfigured"], false);
    // The lifetime was left out of this save, so it falls back to the default of 15 rather than
    // keeping the earlier 1.
    EXPECT_EQ(cleared["value"]["cacheTtlMinutes"], 15);
    program.stop();
  }
  EXPECT_EQ(count_rows(home_, "SELECT count(*) FROM secret_refs"), 0);

  Program program(home_, env());
  const json browser = program.ask("save_browser_connection", {{"input", {{"enabled", true}}}});
  EXPECT_EQ(browser["value"]["enabled"], true);
  EXPECT_EQ(browser["value"]["status"], "connected");
  // An array is read as the struct's fields by position, so an empty one fails on its length. The
  // state read afterwards must still equal the earlier save.
  EXPECT_EQ(program.ask("save_browser_connection", {{"input", json::array()}})["error"],
            "invalid args `input` for command `save_browser_connection`: invalid length 0, expected struct "
            "BrowserConnectionSaveInput with 1 element");
  EXPECT_EQ(program.ask("get_browser_connection_state")["value"], browser["value"]);

  const json disconnected = program.ask("disconnect_web_connection");
  // Disconnecting returns the defaults, not the last settings: the provider goes from tavily back
  // to brave.
  EXPECT_EQ(disconnected["value"],
            json({{"enabled", false}, {"fetchEnabled", false}, {"searchEnabled", false}, {"searchProvider", "brave"},
                  {"apiKeyConfigured", false}, {"cacheTtlMinutes", 15}, {"status", "disconnected"},
                  {"connection", nullptr}}));
  program.stop();
}

}  // namespace
}  // namespace morvane::connections::testing::connection_commands_headless_test

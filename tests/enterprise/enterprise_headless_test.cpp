/*
 * Drives the real program in headless mode against a fake enterprise service, sending commands and
 * checking the answers, the requests the service received and what is left in the database, the
 * data folder and standard error. The usual path is to save the account, connect, and then
 * disconnect or ask for a portal link. State moves between program runs through the home folder,
 * so tests stop the program before they edit its database. A second fixture repeats the disconnect
 * with a real keyring and a running server process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise::enterprise_headless_test {
namespace {

using app::testing::ChildProcess;
using app::testing::data_folder;
using app::testing::Database;
using app::testing::kBound;
using app::testing::keyring_item;
using app::testing::kProgram;
using app::testing::program_env;
using app::testing::Program;
using app::testing::read_beside;
using app::testing::TempFolder;
using morvane::testing::FakeEnterpriseServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// Sends the program's service calls to the fake and names the certificate file it needs to accept
// the fake's TLS connection.
Env service_env(const FakeEnterpriseServer& fake) {
  return {{"MORVANE_TEST_SERVICE_ORIGINS", fake.origins()}, {"MORVANE_TEST_CA_FILE", fake.ca_file().string()}};
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// fails instead of throwing.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Takes ordered_json because it keeps the order of the document; plain json sorts its keys and
// would hide a changed order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The order is part of what is checked. "connected" must stay first, because a test below skips
// index 0 when it expects the other fields to be null.
const std::vector<std::string> kStatusKeys = {"connected", "enterpriseId", "enterpriseName", "enterpriseDomain",
                                              "enterpriseUserId", "email", "role", "status", "connectedAt",
                                              "lastSyncAt", "syncStatus", "lastError"};

// The account the fake knows; the command answers null.
void save_account(Program& program) {
  // E-mail and token match what the fixtures register with set_account. As in any helper, the
  // ASSERT ends only this function and not the test.
  auto saved = program.ask("save_enterprise_account", {{"input", {{"email", "person@example.com"}, {"token", "acct-Zq-token"}}}});
  ASSERT_EQ(saved["ok"], true) << program.raw();
  EXPECT_EQ(saved["value"], nullptr);
}

// Returns the whole answer with "ok" and "value" or "error", so that tests can also use it for
// connects that must fail.
json connect(Program& program, const std::string& enterprise = "e1") {
  return program.ask("connect_enterprise", {{"input", {{"enterpriseId", enterprise}}}});
}

// The whole database as `sqlite3 .dump` writes it.
std::string sqlite_dump(const TempFolder& home) {
  // Problems end up in the returned text: standard error is merged into the output, and a pipe
  // that does not open gives an empty string. The caller therefore has to check that it really got
  // a dump.
  std::string out;
  const std::string command = fmt::format("sqlite3 '{}' .dump 2>&1", (data_folder(home) / "morvane-v05.sqlite").string());
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Neither the database nor what the program wrote to standard error holds a
// token the service issued or the account's own.
void expect_no_secret_at_rest(const TempFolder& home, const std::vector<std::string>& secrets,
                              const std::string& diagnostics) {
  // An empty dump or an error message contains no secret either. Finding the table definition
  // first proves that the searches below look at real content.
  const std::string dump = sqlite_dump(home);
  ASSERT_THAT(dump, ::testing::HasSubstr("CREATE TABLE enterprise_connections"));
  for (const auto& secret : secrets) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << secret;
  }
}

// Registers the account with the fake before each test, though the program knows it only after
// save_account. Each test's Program is a local variable, so it is gone before the folder and the
// fake are destroyed.
class EnterpriseHeadless : public ::testing::Test {
 protected:
  void SetUp() override { fake_.set_account("person@example.com", "acct-Zq-token"); }
  Env env() const { return service_env(fake_); }

  TempFolder home_;
  FakeEnterpriseServer fake_;
};

TEST_F(EnterpriseHeadless, AFreshFolderIsNotConnectedAndGetsItsIdentity) {
  Program program(home_, env());
  auto answer = program.ask("get_enterprise_connection");
  ASSERT_EQ(answer["ok"], true) << program.raw();
  // The raw answer is parsed a second time because the json returned by ask() has lost the key
  // order.
  const auto status = nlohmann::ordered_json::parse(program.raw())["value"];
  EXPECT_EQ(keys_of(status), kStatusKeys);
  EXPECT_EQ(status["connected"], false);
  for (std::size_t i = 1; i < kStatusKeys.size(); ++i) EXPECT_TRUE(status[kStatusKeys[i]].is_null()) << kStatusKeys[i];
  program.stop();

  const fs::path file = data_folder(home_) / "installation.json";
  const std::string text = read_all(file);
  // The pattern has to match the whole file, so it also fixes the indentation and the missing
  // newline at the end. The 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_THAT(text, ::testing::MatchesRegex("\\{\n  \"version\": 1,\n  \"desktop_client_id\": "
                                            "\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n\\}"));
  // Asking for the state and creating the identity are local work and reach no service.
  EXPECT_TRUE(fake_.requests().empty());

  // A format this build does not know stops the start and is left alone.
  std::string newer = text;
  // The text replaced, quotes and space included, is 12 characters long; the rest of the file
  // stays valid.
  newer.replace(newer.find("\"version\": 1"), 12, "\"version\": 2");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << newer;
  // A plain child process is used because this start is meant to fail and there will be no command
  // to answer.
  ChildProcess child(kProgram, {"--headless"}, app::testing::with_extra(program_env(home_), env()));
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 101);
  EXPECT_THAT(child.stderr_text(),
              ::testing::HasSubstr(fmt::format("Failed to setup app: Installation identity '{}' has an unsupported format",
                                               file.string())));
  // The identity must survive the refused start byte for byte, not be replaced by a new one.
  EXPECT_EQ(read_all(file), newer);
}

// Follows the credentials through a connect: the account token buys a session token, and the
// session token authorizes the connect. A disconnect and a second connect then show what is
// remembered.
TEST_F(EnterpriseHeadless, ConnectPresentsTheAccountThenTheSessionTokenAndKeepsTheFirstConnectionTime) {
  Program program(home_, env());
  // Without a saved account the connect fails before any request is sent.
  EXPECT_EQ(connect(program)["error"], "Desktop account e-mail is not available.");
  EXPECT_TRUE(fake_.requests().empty());
  save_account(program);

  auto first = connect(program);
  ASSERT_EQ(first["ok"], true) << program.raw();
  const auto status = nlohmann::ordered_json::parse(program.raw())["value"];
  EXPECT_EQ(keys_of(status), kStatusKeys);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["enterpriseId"], "e1");
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["syncStatus"], "connected");
  // Connecting does not count as a synchronization, so this time is still null while syncStatus
  // says "connected".
  EXPECT_EQ(status["lastSyncAt"], nullptr);
  EXPECT_EQ(status["role"], "owner");

  const auto sessions = fake_.requests_to("identity/session");
  ASSERT_EQ(sessions.size(), 1u);
  // The account token travels in the body as status_token, and the exchange carries no
  // authorization header.
  EXPECT_EQ(sessions[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sessions[0].body, R"({"status_token":"acct-Zq-token"})");
  const auto connects = fake_.requests_to("enterprise/connect");
  ASSERT_EQ(connects.size(), 1u);
  // The first token the service issued is the session's.
  const std::string session_token = fake_.secrets()[0];
  // Guards the index used above: if another token were issued first, this fails with a clear value
  // before the header comparison does.
  EXPECT_TRUE(session_token.starts_with("diag-")) << session_token;
  EXPECT_EQ(connects[0].header("authorization"), "Bearer " + session_token);
  EXPECT_EQ(connects[0].header("content-type"), "application/json");
  const auto body = nlohmann::ordered_json::parse(connects[0].body);
  EXPECT_THAT(keys_of(body), ::testing::ElementsAre("email", "enterprise_id", "desktop_client_id", "app_version",
                                                    "platform", "arch"));
  EXPECT_EQ(body["email"], "person@example.com");
  EXPECT_EQ(body["enterprise_id"], "e1");
  EXPECT_EQ(body["app_version"], "0.1.9");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["arch"], "x86_64");
  const std::string identity = read_all(data_folder(home_) / "installation.json");
  // The id sent must be the one kept in the data folder. The added quotes make it match as a whole
  // JSON string and not as part of a longer one.
  EXPECT_THAT(identity, ::testing::HasSubstr("\"" + body["desktop_client_id"].get<std::string>() + "\""));

  auto left = program.ask("disconnect_enterprise");
  EXPECT_EQ(left["value"]["connected"], false) << program.raw();
  EXPECT_EQ(fake_.requests_to("enterprise/disconnect").size(), 1u);
  EXPECT_EQ(program.ask("get_enterprise_connection")["value"]["connected"], false);
  // status was copied from the first answer, so this compares two separate connects. The
  // connection time has to survive the disconnect in between.
  auto again = connect(program);
  ASSERT_EQ(again["ok"], true) << program.raw();
  EXPECT_EQ(again["value"]["connectedAt"], status["connectedAt"]);
  EXPECT_EQ(again["value"]["status"], "active");
  // Stopping first lets the dump and the collected standard error cover the whole run, the
  // disconnect and the second connect included.
  program.stop();
  expect_no_secret_at_rest(home_, fake_.secrets(), program.stderr_text());
}

// Three kinds of refusal each have their own error text, and none may leave a connection row or a
// secret reference behind.
TEST_F(EnterpriseHeadless, RefusedConnectsStoreNothing) {
  struct Case {
    ScriptedResponse answer;
    std::string error_start;
  };
  std::vector<Case> cases;
  // This body lacks only `role`. The reader's message may go on after the field name, so the loop
  // compares just its start.
  cases.push_back({ScriptedResponse::json(200, R"({"enterprise_id":"e1","enterprise_name":"O","enterprise_user_id":"u",)"
                                               R"("email":"a@x","artifact_access_token":"t-Zq"})"),
                   "Could not parse enterprise service response: missing field `role`"});
  // The body is not JSON, so the error is built from the status line and the upstream text is not
  // shown.
  cases.push_back({ScriptedResponse::text(502, "upstream down"), "Morvane enterprise service returned 502 Bad Gateway"});
  // The service's own message is used, followed by the request id with its surrounding spaces
  // removed: " r1 " becomes "r1".
  cases.push_back({ScriptedResponse::json(403, R"({"message":"Nope"})").with_header("x-request-id", " r1 "),
                   "Nope (request id: r1)"});
  Program program(home_, env());
  save_account(program);
  // A missing argument is found while the command is read, so the service is not contacted.
  auto unread = program.ask("connect_enterprise", {{"input", json::object()}});
  EXPECT_THAT(unread["error"].get<std::string>(), ::testing::HasSubstr("missing field `enterpriseId`"));
  EXPECT_TRUE(fake_.requests().empty());
  for (auto& c : cases) {
    // Copied before c.answer is moved into the fake; the case's text is needed after the call.
    const std::string expected = c.error_start;
    fake_.script("enterprise/connect", std::move(c.answer));
    auto answer = connect(program);
    ASSERT_EQ(answer["ok"], false) << program.raw();
    const std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with(expected)) << error;
    if (!expected.starts_with("Could not parse")) {
      EXPECT_EQ(error, expected);
    }
  }
  // One request for each of the three cases: neither the 502 nor the unreadable answer is tried
  // again.
  EXPECT_EQ(fake_.requests_to("enterprise/connect").size(), 3u);
  EXPECT_EQ(program.ask("get_enterprise_connection")["value"]["connected"], false);
  program.stop();
  // Opened only after the program has stopped, so the counts describe what is left on disk.
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM enterprise_connections"), "0");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs WHERE owner_type = 'enterprise_connection'"), "0");
}

// The fake holds back the session answer, which leaves the connect waiting in the middle of its
// first exchange when the program is told to stop.
TEST_F(EnterpriseHeadless, QuittingEndsAConnectTheServiceHolds) {
  fake_.script("identity/session", ScriptedResponse::json(200, "{}").held());
  Program program(home_, env());
  save_account(program);
  // send() does not wait for an answer, which could not come while the service holds the request.
  // The next line makes sure that the exchange is really under way.
  program.send("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}});
  ASSERT_TRUE(fake_.wait_for_requests(1));
  // Well before the 30 s the exchange may take on its own.
  program.stop();
  // Released only after the stop, so the answer cannot be what ended the wait. The connect must
  // not have gone on to its second request.
  fake_.release_held();
  EXPECT_TRUE(fake_.requests_to("enterprise/connect").empty());
}

// Two callers arrive with an access token that is about to expire. They have to share one refresh,
// and both must then use the new token.
TEST_F(EnterpriseHeadless, APortalLinkWithAStaleTokenRefreshesItOnceForCallersAtOnce) {
  {
    // The block ends this program before the next one opens the same folder. It also shows that
    // without a connection no request is made.
    Program program(home_, env());
    EXPECT_EQ(program.ask("get_enterprise_portal_link")["error"], "No enterprise is connected.");
    EXPECT_TRUE(fake_.requests().empty());
    program.stop();
  }
  // Thirty seconds ahead is still valid by the clock, yet near enough to the end that the program
  // refreshes first.
  const auto soon = format_utc_timestamp(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(soon.has_value());
  fake_.set_connect_expiry(*soon);
  // Slow enough that the second caller arrives while the first refreshes.
  fake_.set_refresh_answer(false, "2030-01-01T02:00:00+02:00", std::chrono::milliseconds(400));
  Program program(home_, env());
  save_account(program);
  ASSERT_EQ(connect(program)["ok"], true) << program.raw();

  // Both commands are sent before either answer is read, so they overlap in the program. The
  // answers may come in either order and are matched by id.
  const int first = program.send("get_enterprise_portal_link");
  const int second = program.send("get_enterprise_portal_link");
  for (int i = 0; i < 2; ++i) {
    auto answer = program.receive();
    EXPECT_TRUE(answer["id"] == first || answer["id"] == second) << program.raw();
    EXPECT_EQ(answer["ok"], true) << program.raw();
    // The raw text is searched so that the key order and the explicit null are checked as well.
    EXPECT_THAT(program.raw(), ::testing::HasSubstr(R"("value":{"url":"https://p/x","expiresAt":null})"));
  }
  const auto refreshes = fake_.requests_to("enterprise/token");
  // One refresh for two links. A second one would mean that the later caller did not wait for the
  // result of the first.
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh token is sent in the body, not as a bearer header.
  EXPECT_EQ(refreshes[0].header("authorization"), std::nullopt);
  EXPECT_THAT(keys_of(nlohmann::ordered_json::parse(refreshes[0].body)),
              ::testing::ElementsAre("enterprise_id", "desktop_client_id", "artifact_refresh_token"));
  const auto links = fake_.requests_to("enterprise/portal-link");
  ASSERT_EQ(links.size(), 2u);
  for (const auto& link : links) EXPECT_EQ(link.header("authorization"), "Bearer " + fake_.access_token());
  EXPECT_TRUE(links[0].body.starts_with(R"({"enterprise_id":"e1","desktop_client_id":")")) << links[0].body;
  // The expiry is stored just as the service wrote it, with its +02:00 offset and not converted to
  // UTC. It is read while the program is still running.
  EXPECT_EQ(read_beside(home_, "SELECT access_token_expires_at FROM enterprise_connections"),
            "2030-01-01T02:00:00+02:00");
  program.stop();
  // The refreshed access token too.
  EXPECT_THAT(fake_.secrets(), ::testing::Contains(fake_.access_token()));
  expect_no_secret_at_rest(home_, fake_.secrets(), program.stderr_text());
}

// A JSON string answered where a record belongs is quoted by the reader's
// message; when the string is a credential of the exchange, the error shows
// it redacted.
TEST_F(EnterpriseHeadless, AnAnswerEchoingTheExchangesCredentialNeverShowsItInTheError) {
  // Turns a token into a JSON document that is only a string, which is valid JSON but not the
  // record the program expects.
  auto quoted = [](const std::string& token) { return "\"" + token + "\""; };
  const auto soon = format_utc_timestamp(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(soon.has_value());
  // An expiry this close makes the first portal link refresh its token, which the third exchange
  // below relies on. The refreshed token lasts long enough that later links need no refresh.
  fake_.set_connect_expiry(*soon);
  fake_.set_refresh_answer(false, "2030-01-01T00:00:00Z");
  Program program(home_, env());
  save_account(program);
  std::vector<std::pair<std::string, std::string>> refused;  // error, credential

  fake_.script("identity/session", ScriptedResponse::json(200, quoted("acct-Zq-token")));
  refused.emplace_back(connect(program)["error"], "acct-Zq-token");
  // The session answer is scripted with a known token, so the test can echo that same token from
  // the connect.
  fake_.script("identity/session", ScriptedResponse::json(200, R"({"email":"person@example.com",)"
                                                                R"("desktop_diagnostics_token":"diag-fixed-Zq"})"));
  fake_.script("enterprise/connect", ScriptedResponse::json(200, quoted("diag-fixed-Zq")));
  refused.emplace_back(connect(program)["error"], "diag-fixed-Zq");

  ASSERT_EQ(connect(program)["ok"], true) << program.raw();
  std::string refresh_token;
  // The fake lists what it has issued, and the loop keeps the last refresh token in that list. The
  // ASSERT after it matters because searching an error for an empty credential would always find
  // it.
  for (const auto& secret : fake_.secrets())
    if (secret.starts_with("refresh-")) refresh_token = secret;
  ASSERT_FALSE(refresh_token.empty());
  fake_.script("enterprise/token", ScriptedResponse::json(200, quoted(refresh_token)));
  refused.emplace_back(program.ask("get_enterprise_portal_link")["error"], refresh_token);
  // A refused refresh does not end the connection: the next link refreshes normally. From here the
  // access token is fresh, so the following answer to be refused is the portal link's own.
  ASSERT_EQ(program.ask("get_enterprise_portal_link")["ok"], true) << program.raw();
  fake_.script("enterprise/portal-link", ScriptedResponse::json(200, quoted(fake_.access_token())));
  refused.emplace_back(program.ask("get_enterprise_portal_link")["error"], fake_.access_token());
  program.stop();

  for (const auto& [error, credential] : refused) {
    // The start of the message proves that each error came from the reader that quotes the string.
    // Without it, an unrelated error would pass the credential check too.
    EXPECT_TRUE(error.starts_with("Could not parse enterprise service response: invalid type: string")) << error;
    EXPECT_EQ(error.find(credential), std::string::npos) << error;
  }
}

// A server that cannot be stopped must not block the disconnect. The problem goes to standard
// error and the local cleanup still finishes.
TEST_F(EnterpriseHeadless, AManagedServerThatCannotBeStoppedIsReportedAndTheDisconnectGoesOn) {
  {
    Program program(home_, env());
    save_account(program);
    ASSERT_EQ(connect(program)["ok"], true) << program.raw();
    program.stop();
  }
  {
    // The artifact names a server whose row is already gone.
    Database db(data_folder(home_));
    // This text does not go through fmt, so '{}' is already the JSON value, unlike the seeding
    // with fmt elsewhere.
    db.exec(R"sql(
INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, folder_path,
  manifest_json, status, updated_at) VALUES
  ('a1', 'e1', 'mcp_binary', '1', 'gone', 'mcp', 'ghost', NULL, '{}', 'installed', 't');
)sql");
  }
  Program program(home_, env());
  auto left = program.ask("disconnect_enterprise");
  ASSERT_EQ(left["ok"], true) << program.raw();
  EXPECT_EQ(left["value"]["connected"], false);
  program.stop();
  // The line names the owner type and the local id, so the server can be identified after its
  // artifact row is gone.
  EXPECT_THAT(program.stderr_text(), ::testing::HasSubstr("enterprise disconnect stop debt for mcp_server/ghost: "));
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT status FROM enterprise_connections"), "disconnected");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM enterprise_artifacts"), "0");
}

// Reads the number after the five characters "(pid ", so "running (pid 4711)" gives 4711; stoi
// stops at the bracket. Callers must check for a positive result, because kill() treats -1 as many
// processes and not as one.
pid_t pid_in(const std::string& detail) {
  const auto at = detail.find("(pid ");
  return at == std::string::npos ? -1 : std::stoi(detail.substr(at + 5));
}

// Against a private gnome-keyring in its own D-Bus session (this folder's
// CMakeLists.txt): what the connection brought lives in the Secret Service
// only, and a disconnect takes it away.
class EnterpriseKeyringHeadless : public ::testing::Test {
 protected:
  // Skips unless the keyring session is announced in the environment, which keeps an ordinary run
  // away from the keyring of the person running it.
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
    fake_.set_account("person@example.com", "acct-Zq-token");
  }
  // The origins are a parameter so that one test can run the program against the fake and then
  // against an address where nothing answers.
  Env env(const std::string& origins) const {
    return {{"MORVANE_TEST_CREDENTIAL_STORE", ""},
            {"MORVANE_TEST_SERVICE_ORIGINS", origins},
            {"MORVANE_TEST_CA_FILE", fake_.ca_file().string()}};
  }
  // The condition is placed in the SQL text as it is. The ids come back joined by spaces, so "a b"
  // becomes two entries; an empty list does not enter the loop and gives none.
  std::vector<std::string> references(const std::string& where) {
    Database db(data_folder(home_));
    const std::string list = db.text("SELECT COALESCE(group_concat(id, ' '), '') FROM secret_refs WHERE " + where);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < list.size();) {
      const auto end = list.find(' ', at);
      out.push_back(list.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  TempFolder home_;
  FakeEnterpriseServer fake_;
  // Collects standard error over all runs of the program, since the secret check at the end has to
  // cover each of them.
  std::string stderr_;
};

// Goes through four stages on one folder: connect and save a server, mark it as the organization's
// in the database, disconnect while the service is unreachable, and disconnect once more.
TEST_F(EnterpriseKeyringHeadless, DisconnectEndsManagedServersAndRemovesWhatTheOrganizationBrought) {
  const fs::path data = data_folder(home_);
  std::string server;
  {
    Program program(home_, env(fake_.origins()));
    save_account(program);
    ASSERT_EQ(connect(program)["ok"], true) << program.raw();
    // The server is saved through the program and not by SQL, so its secret really enters the
    // keyring. PATH leads to the folder with the fake command, and only API_KEY is marked secret.
    auto saved = program.ask(
        "save_mcp_server",
        {{"config",
          {{"name", "managed"},
           {"transport", "stdio"},
           {"stdioLaunchMode", "command"},
           {"command", "fake-mcp-stdio"},
           {"variables", json::array({{{"name", "PATH"}, {"value", MORVANE_FAKE_MCP_DIR}, {"secret", false}},
                                      {{"name", "FAKE_MODE"}, {"value", "pages"}, {"secret", false}},
                                      {{"name", "API_KEY"}, {"secret", true}, {"secretValue", "mcp-Zq-secret"}}})},
           {"enabled", true}}}});
    ASSERT_EQ(saved["ok"], true) << program.raw();
    server = saved["value"]["id"];
    program.stop();
    stderr_ += program.stderr_text();
  }
  {
    Database db(data);
    // The '{}' placeholders take the server's id and the skill folder. The artifact row is what
    // ties the saved server to the organization. The settings row may exist from the first run,
    // hence the ON CONFLICT.
    db.exec(fmt::format(R"sql(
INSERT INTO model_endpoints (id, name, provider, enabled, created_at, updated_at, managed_by, locked) VALUES
  ('M', 'm', 'openai', 1, '2030-01-03', 't', 'enterprise', 1),
  ('P', 'p', 'openai', 1, '2030-01-02', 't', NULL, 0),
  ('Q', 'q', 'openai', 1, '2030-01-01', 't', NULL, 1);
INSERT INTO app_settings (id, active_model_endpoint_id, updated_at) VALUES ('app', 'M', 't0')
  ON CONFLICT(id) DO UPDATE SET active_model_endpoint_id = 'M';
INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, folder_path,
  manifest_json, status, updated_at) VALUES
  ('a1', 'e1', 'model_endpoint', '1', 'm', 'model_endpoint', 'M', NULL, '{{}}', 'installed', 't'),
  ('a2', 'e1', 'mcp_binary', '1', 'managed', 'mcp', '{}', NULL, '{{}}', 'installed', 't'),
  ('a3', 'e1', 'skill', '1', 's', 'skill', 's', '{}', '{{}}', 'installed', 't');
)sql",
                        server, (data / "files" / "skills" / "s").string()));
  }
  // The references are read now because the disconnect deletes the rows that hold them, and the
  // keyring can only be asked by reference.
  const auto connection_refs = references("owner_type = 'enterprise_connection'");
  const auto server_refs = references("owner_type = 'mcp_server'");
  const auto identity_refs = references("owner_type = 'desktop_identity'");
  ASSERT_EQ(connection_refs.size(), 3u);  // access, refresh and diagnostics tokens
  ASSERT_EQ(server_refs.size(), 1u);
  ASSERT_EQ(identity_refs.size(), 3u);  // the account's e-mail and token, the session's token
  // Shows that the items exist beforehand; otherwise finding them empty after the disconnect would
  // prove nothing.
  for (const auto& reference : connection_refs) EXPECT_NE(keyring_item(reference), "") << reference;

  // The service cannot be reached: nothing answers on port 1.
  const auto before = fake_.requests().size();
  {
    Program program(home_, env("enterprise=https://127.0.0.1:1"));
    auto started = program.ask("start_mcp_server", {{"id", server}});
    ASSERT_EQ(started["ok"], true) << program.raw();
    const pid_t pid = pid_in(started["value"]["detail"]);
    ASSERT_GT(pid, 0) << program.raw();
    // Signal 0 delivers nothing and only tells whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);

    // The organization can be left without its service: the command succeeds although its request
    // has nowhere to go.
    auto left = program.ask("disconnect_enterprise");
    ASSERT_EQ(left["ok"], true) << program.raw();
    EXPECT_EQ(left["value"]["connected"], false);
    EXPECT_EQ(left["value"]["status"], nullptr);
    // Checked before program.stop(), so it was the disconnect that ended the server and not the
    // program's own exit. A child that has ended but was not waited for would still be found here.
    EXPECT_NE(::kill(pid, 0), 0) << "the managed server outlived its row";
    program.stop();
    stderr_ += program.stderr_text();
  }
  // The stop of a real server must succeed, so the message expected for the ghost server above may
  // not appear here.
  EXPECT_THAT(stderr_, ::testing::Not(::testing::HasSubstr("debt")));
  {
    Database db(data);
    EXPECT_EQ(db.text("SELECT active_model_endpoint_id FROM app_settings WHERE id = 'app'"), "Q");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM model_endpoints WHERE id = 'M'"), "0");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM mcp_servers"), "0");
    // Filtered by operation because the table may hold other file jobs; only the retirement of the
    // skill folder matters here.
    EXPECT_EQ(db.text("SELECT group_concat(operation || ' ' || relative_path) FROM file_jobs WHERE operation = "
                      "'retire_revision'"),
              "retire_revision skills/s");
    EXPECT_EQ(db.text("SELECT status || ' ' || sync_status FROM enterprise_connections"), "disconnected disconnected");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs WHERE owner_type IN ('enterprise_connection', 'mcp_server')"),
              "0");
  }
  // Deleting the references is not enough: the items themselves must be gone. The identity's items
  // stay, because the account belongs to the person and not to the organization.
  for (const auto& reference : connection_refs) EXPECT_EQ(keyring_item(reference), "") << reference;
  for (const auto& reference : server_refs) EXPECT_EQ(keyring_item(reference), "") << reference;
  for (const auto& reference : identity_refs) EXPECT_NE(keyring_item(reference), "") << reference;

  // Nothing left to end: a second disconnect sends nothing.
  {
    // The fake is reachable again, so a request sent by mistake would arrive and raise the count.
    Program program(home_, env(fake_.origins()));
    EXPECT_EQ(program.ask("disconnect_enterprise")["value"]["connected"], false) << program.raw();
    program.stop();
    stderr_ += program.stderr_text();
  }
  EXPECT_EQ(fake_.requests().size(), before);

  // No token rests in clear, in the database or on standard error.
  auto secrets = fake_.secrets();
  // The fake lists only its own secrets, so the one given to the managed server is added by hand.
  secrets.push_back("mcp-Zq-secret");
  expect_no_secret_at_rest(home_, secrets, stderr_);
}

}  // namespace
}  // namespace morvane::enterprise::enterprise_headless_test

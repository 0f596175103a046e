/*
 * Drives the headless program through a connect, a seeded database and a disconnect, then checks
 * that what the connection brought is gone from the database and the keyring, and that its server
 * process has ended. Three program runs share one home folder: the first connects and saves a
 * server, the second disconnects while the service is out of reach, the third disconnects again.
 * The test stops each program before it opens the database itself. Keyring references are
 * collected before the disconnect, because the rows that name them do not survive it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"

namespace morvane::enterprise {
namespace {

using app::testing::data_folder;
using app::testing::Database;
using app::testing::keyring_item;
using app::testing::Program;
using app::testing::TempFolder;
using morvane::testing::FakeEnterpriseServer;
using nlohmann::json;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// The whole database as `sqlite3 .dump` writes it.
std::string sqlite_dump(const TempFolder& home) {
  std::string out;
  // The shell's error text is folded into the result, so a failed dump looks like ordinary output.
  // The caller therefore has to find a known table in it before the absence of a secret means
  // anything.
  const std::string command = fmt::format("sqlite3 '{}' .dump 2>&1", (data_folder(home) / "morvane-v05.sqlite").string());
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Skips the five characters of the marker and lets std::stoi stop at the first non-digit, so "(pid
// 4711)" gives 4711. Without the marker the result is -1, which the caller must reject before
// kill(), where -1 stands for many processes instead of one.
pid_t pid_in(const std::string& detail) {
  const auto at = detail.find("(pid ");
  return at == std::string::npos ? -1 : std::stoi(detail.substr(at + 5));
}

// Against a private gnome-keyring in its own D-Bus session (this folder's
// CMakeLists.txt): what the connection brought lives in the Secret Service
// only, and a disconnect takes it away.
class EnterpriseKeyringHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
    fake_.set_account("person@example.com", "acct-Zq-token");
  }
  // The origins are a parameter so that one run can talk to the fake and another to a port where
  // nobody listens, with the same CA file in both.
  Env env(const std::string& origins) const {
    return {{"MORVANE_TEST_CREDENTIAL_STORE", ""},
            {"MORVANE_TEST_SERVICE_ORIGINS", origins},
            {"MORVANE_TEST_CA_FILE", fake_.ca_file().string()}};
  }
  // The condition is pasted into the SQL unchanged, so callers pass literal text. Ids come back
  // joined by spaces and are cut apart again, which relies on no id holding a space: "r1 r2" gives
  // r1, then r2. With no matching row COALESCE turns the NULL into empty text and the loop never
  // runs.
  std::vector<std::string> references(const std::string& where) {
    Database db(data_folder(home_));
    const std::string list = db.text("SELECT COALESCE(group_concat(id, ' '), '') FROM secret_refs WHERE " + where);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < list.size();) {
      const auto end = list.find(' ', at);
      // For the last id, end is npos; the oversized length is clamped by substr to the rest of the
      // text.
      out.push_back(list.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  TempFolder home_;
  FakeEnterpriseServer fake_;
  // Collects the standard error of all three runs, so the search for secrets at the end covers
  // each of them.
  std::string stderr_;
};

TEST_F(EnterpriseKeyringHeadless, DisconnectEndsManagedServersAndRemovesWhatTheOrganizationBrought) {
  const fs::path data = data_folder(home_);
  std::string server;
  {
    Program program(home_, env(fake_.origins()));
    ASSERT_EQ(program.ask("save_enterprise_account",
                          {{"input", {{"email", "person@example.com"}, {"token", "acct-Zq-token"}}}})["ok"],
              true)
        << program.raw();
    ASSERT_EQ(program.ask("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}})["ok"], true) << program.raw();
    // API_KEY is the only variable marked secret, which is why exactly one keyring reference is
    // expected for this server below.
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
    // M is managed by the enterprise and active, so its removal forces a new choice between P,
    // which is newer, and Q, which is older but locked. The three artifacts tie an endpoint, the
    // saved server and a skill folder to e1. Doubled braces come out of fmt::format as a literal
    // {}, while the two single pairs take the server id and the folder path.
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
  const auto connection_refs = references("owner_type = 'enterprise_connection'");
  const auto server_refs = references("owner_type = 'mcp_server'");
  const auto identity_refs = references("owner_type = 'desktop_identity'");
  ASSERT_EQ(connection_refs.size(), 3u);  // access, refresh and diagnostics tokens
  ASSERT_EQ(server_refs.size(), 1u);
  ASSERT_EQ(identity_refs.size(), 3u);  // the account's e-mail and token, the session's token
  // Proves that the entries exist now; otherwise the check for empty entries after the disconnect
  // would pass without anything having been removed.
  for (const auto& reference : connection_refs) EXPECT_NE(keyring_item(reference), "") << reference;

  // The service cannot be reached: nothing answers on port 1.
  const auto before = fake_.requests().size();
  {
    Program program(home_, env("enterprise=https://127.0.0.1:1"));
    auto started = program.ask("start_mcp_server", {{"id", server}});
    ASSERT_EQ(started["ok"], true) << program.raw();
    const pid_t pid = pid_in(started["value"]["detail"]);
    ASSERT_GT(pid, 0) << program.raw();
    // Signal 0 delivers nothing and only reports whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0);

    auto left = program.ask("disconnect_enterprise");
    ASSERT_EQ(left["ok"], true) << program.raw();
    EXPECT_EQ(left["value"]["connected"], false);
    EXPECT_EQ(left["value"]["status"], nullptr);
    // An exited child that nobody has waited for still answers signal 0, so this passes only once
    // the process has ended and been reaped, before the disconnect replied.
    EXPECT_NE(::kill(pid, 0), 0) << "the managed server outlived its row";
    program.stop();
    stderr_ += program.stderr_text();
  }
  EXPECT_THAT(stderr_, ::testing::Not(::testing::HasSubstr("debt")));
  {
    Database db(data);
    // Q takes over although P has the later created_at.
    EXPECT_EQ(db.text("SELECT active_model_endpoint_id FROM app_settings WHERE id = 'app'"), "Q");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM model_endpoints WHERE id = 'M'"), "0");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM mcp_servers"), "0");
    // The absolute folder path from the artifact row is stored relative to the "files" folder, and
    // the removal is queued as a job.
    EXPECT_EQ(db.text("SELECT group_concat(operation || ' ' || relative_path) FROM file_jobs WHERE operation = "
                      "'retire_revision'"),
              "retire_revision skills/s");
    // The connection row itself stays and only changes its state.
    EXPECT_EQ(db.text("SELECT status || ' ' || sync_status FROM enterprise_connections"), "disconnected disconnected");
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs WHERE owner_type IN ('enterprise_connection', 'mcp_server')"),
              "0");
  }
  for (const auto& reference : connection_refs) EXPECT_EQ(keyring_item(reference), "") << reference;
  for (const auto& reference : server_refs) EXPECT_EQ(keyring_item(reference), "") << reference;
  // The identity belongs to the signed-in account and not to the connection, so its three entries
  // must outlive the disconnect.
  for (const auto& reference : identity_refs) EXPECT_NE(keyring_item(reference), "") << reference;

  // Nothing left to end: a second disconnect sends nothing.
  {
    // The fake is reachable again here, so a request sent by mistake would be counted.
    Program program(home_, env(fake_.origins()));
    EXPECT_EQ(program.ask("disconnect_enterprise")["value"]["connected"], false) << program.raw();
    program.stop();
    stderr_ += program.stderr_text();
  }
  EXPECT_EQ(fake_.requests().size(), before);

  // No token rests in clear, in the database or on standard error.
  const std::string dump = sqlite_dump(home_);
  ASSERT_THAT(dump, ::testing::HasSubstr("CREATE TABLE enterprise_connections"));
  // The fake lists the secrets it knows of; the server's API key came from this test and has to be
  // added by hand.
  auto secrets = fake_.secrets();
  secrets.push_back("mcp-Zq-secret");
  for (const auto& secret : secrets) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stderr_.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace morvane::enterprise

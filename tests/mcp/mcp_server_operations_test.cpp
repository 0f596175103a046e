/*
 * Runs the MCP server operations against the fixture's database and secret store and checks what
 * is left in both. Input starts as an unvalidated record that goes either straight to
 * mcp_save_server or through validate_mcp_server_upsert to mcp_upsert, which is handed the
 * database alone. Rows are read back with mcp_get and secrets with secret_of, and raw SQL sets up
 * the rows that a test needs to write directly.
 */
#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "secrets/secret_db_fixture.hpp"
#include "utils/json/codec.hpp"

namespace morvane::mcp {
namespace {

class McpOperationsTest : public secrets::testing::SecretDbTest {
 protected:
  McpRepository repo() const { return McpRepository{db(), store()}; }

  // ASSERT_TRUE needs a function returning void and leaves only this helper, so after a failed
  // statement the calling test runs on.
  void exec(const std::string& sql) {
    auto done = db::db_write(db(), "test.exec", "test", [sql](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto ran = tx.execute(sql); !ran) return std::unexpected(ran.error().message);
      return {};
    });
    ASSERT_TRUE(done) << done.error();
  }

  // A failed lookup is recorded here and then returned as nullopt, just like a missing secret, so
  // a test that expects nullopt still fails when the store could not be read.
  std::optional<std::string> secret_of(const std::string& id, const std::string& name) {
    auto value = secrets::secret_lookup(store(), mcp_variable_secret_key(id, name));
    EXPECT_TRUE(value) << value.error();
    return value.value_or(std::nullopt);
  }

  static McpServerUpsert command_server(std::string name) {
    McpServerUpsert input;
    input.name = std::move(name);
    input.transport = "stdio";
    input.stdio_launch_mode = "command";
    input.command = "npx";
    return input;
  }

  // The outer optional says whether a value was sent at all, the inner one whether it is text or
  // an explicit null. Passing std::nullopt empties the outer one, which leaves a stored secret as
  // it was.
  static McpVariableInput secret(std::string name, std::optional<std::optional<std::string>> value) {
    return McpVariableInput{std::move(name), std::nullopt, true, std::move(value)};
  }

  ValidatedMcpServer validated(McpServerUpsert input) {
    auto server = validate_mcp_server_upsert(std::move(input));
    EXPECT_TRUE(server) << server.error();
    return server.value_or(ValidatedMcpServer{});
  }
};

TEST_F(McpOperationsTest, ASaveDeletesTheSecretsOfVariablesItNoLongerHoldsSecret) {
  auto input = command_server("fs");
  input.variables = {secret("KEEP", "  one  "), secret("GONE", "two"), secret("PLAIN", "three")};
  auto saved = mcp_save_server(repo(), input);
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = saved->id;
  EXPECT_EQ(secret_of(id, "KEEP"), "one");

  input.id = id;
  // With the id set, this list replaces the first one. KEEP sends no value and keeps "one"; GONE
  // is left out and PLAIN turns non-secret, so both lose their stored secret. NEW is secret but
  // has no value yet, hence not configured.
  input.variables = {secret("KEEP", std::nullopt), McpVariableInput{"PLAIN", "v", false, std::nullopt},
                     secret("NEW", std::nullopt)};
  saved = mcp_save_server(repo(), input);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(secret_of(id, "KEEP"), "one");
  EXPECT_EQ(secret_of(id, "GONE"), std::nullopt);
  EXPECT_EQ(secret_of(id, "PLAIN"), std::nullopt);
  ASSERT_EQ(saved->variables.size(), 3u);
  EXPECT_TRUE(saved->variables[0].configured);
  EXPECT_EQ(saved->variables[1].value, "v");
  EXPECT_FALSE(saved->variables[2].configured);
}

TEST_F(McpOperationsTest, StorageKeepsIdsAndCreationTimesAndNamesTheUniqueFailures) {
  auto first = mcp_upsert(db(), validated(command_server("one")));
  ASSERT_TRUE(first);
  auto input = command_server("two");
  input.id = "mcp-chosen";
  ASSERT_EQ(mcp_upsert(db(), validated(input)).value_or(""), "mcp-chosen");
  const auto created = mcp_get(db(), "mcp-chosen").value()->created_at;
  input.description = "changed";
  ASSERT_TRUE(mcp_upsert(db(), validated(input)));
  EXPECT_EQ(mcp_get(db(), "mcp-chosen").value()->created_at, created);
  EXPECT_EQ(mcp_get(db(), "mcp-chosen").value()->description, "changed");

  // Without an id the clash gets the fixed text; when an existing row is renamed onto a taken
  // name, SQLite's own message comes through.
  EXPECT_EQ(mcp_upsert(db(), validated(command_server("one"))).error(), kDuplicateName);
  input.name = "one";
  EXPECT_EQ(mcp_upsert(db(), validated(input)).error(), "UNIQUE constraint failed: mcp_servers.name");
  // Names that differ in case coexist in the table; only the save refuses them.
  EXPECT_TRUE(mcp_upsert(db(), validated(command_server("ONE"))));
  EXPECT_FALSE(mcp_get(db(), "mcp-none").value());
  EXPECT_EQ(mcp_delete(db(), "mcp-none").error(), "MCP server 'mcp-none' was not found");
}

TEST_F(McpOperationsTest, StoredJsonColumnsAreReadStrictly) {
  auto id = mcp_upsert(db(), validated(command_server("s"))).value();
  // Each call changes the same row, so a column broken by one step stays broken until a later step
  // resets it. That is why the args_json case also writes env_json, and the sandbox_json case
  // args_json.
  const auto set = [&](const std::string& assignment) {
    exec("UPDATE mcp_servers SET " + assignment + " WHERE id = '" + id + "'");
    auto read = mcp_get(db(), id);
    return read ? std::string("read") : read.error();
  };
  EXPECT_EQ(set("sandbox_json = NULL"), "read");
  EXPECT_EQ(mcp_get(db(), id).value()->sandbox, disabled_mcp_sandbox_policy());
  EXPECT_EQ(set(R"(env_json = '{"version":7,"variables":[{"name":"A","value":"x","secret":false,"configured":true}]}')"),
            "read");
  EXPECT_EQ(mcp_get(db(), id).value()->variables.at(0).value, "x");
  // The index tells which column failed: 7 is args_json, 8 env_json, 9 sandbox_json. Version 7 was
  // read above, while 256 does not fit in eight bits and is refused.
  EXPECT_TRUE(set(R"(env_json = '{"version":256}')").starts_with("Conversion error from type Text at index: 8, "));
  EXPECT_TRUE(set(R"(env_json = '{"headers":[],"headers":[]}')").find("duplicate field `headers`") !=
              std::string::npos);
  EXPECT_TRUE(set(R"(env_json = '{}', args_json = '[1]')").starts_with("Conversion error from type Text at index: 7, "));
  EXPECT_TRUE(set(R"(args_json = '[]', sandbox_json = '{"process":{"maxMemoryMb":-1}}')")
                  .starts_with("Conversion error from type Text at index: 9, "));
}

TEST_F(McpOperationsTest, EnterpriseIntegrityQuarantineAndManagedSecrets) {
  auto id = mcp_upsert(db(), validated(command_server("m"))).value();
  EXPECT_EQ(mcp_enterprise_integrity(db(), id).error(), "Query returned no rows");
  EXPECT_TRUE(mcp_enterprise_quarantine(db(), id, "no artifact"));
  // local_id ties the artifact to the server, the link that the integrity query above did not
  // find. last_sync_at is not given and so reads back empty.
  exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, "
       "folder_path, manifest_json, status, updated_at) VALUES ('a1', 'e1', 'mcp', 'r1', 'm', 'mcp', '" +
       id + "', '/opt/m', '{}', 'installed', 't')");
  auto integrity = mcp_enterprise_integrity(db(), id);
  ASSERT_TRUE(integrity) << integrity.error();
  EXPECT_EQ(integrity->folder_path, "/opt/m");
  EXPECT_EQ(integrity->manifest_json, "{}");
  EXPECT_FALSE(integrity->last_sync_at);
  ASSERT_TRUE(mcp_enterprise_quarantine(db(), id, "hash mismatch"));
  auto record = mcp_get(db(), id).value().value();
  EXPECT_TRUE(record.managed);
  EXPECT_EQ(record.sync_status, "error");
  EXPECT_EQ(record.last_sync_error, "hash mismatch");
  EXPECT_FALSE(record.enterprise_verification_status);

  // Each install takes the full list: the second drops OLD, keeps KEEP's value because none is
  // sent, and adds NEW.
  ASSERT_TRUE(mcp_install_managed_server(repo(), id, {secret("OLD", "1"), secret("KEEP", "2")}));
  ASSERT_TRUE(mcp_install_managed_server(repo(), id, {secret("KEEP", std::nullopt), secret("NEW", "3")}));
  EXPECT_EQ(secret_of(id, "OLD"), std::nullopt);
  EXPECT_EQ(secret_of(id, "KEEP"), "2");
  EXPECT_EQ(secret_of(id, "NEW"), "3");
  auto input = command_server("m");
  input.id = id;
  EXPECT_EQ(mcp_save_server(repo(), input).error(), kManagedCannotChange);
  EXPECT_EQ(mcp_delete_server(repo(), id).error(), kManagedCannotDelete);
}

}  // namespace
}  // namespace morvane::mcp

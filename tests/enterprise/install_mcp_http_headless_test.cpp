// MCP servers the organization reaches over HTTP, through
// `morvane --headless`: nothing downloaded, the row built from the item's
// URL, header templates and variables, secrets kept out of the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/chat_program.hpp"
#include "install_test_support.hpp"

namespace morvane::enterprise::install_mcp_http_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::read_beside;
using namespace enterprise::testing;
using nlohmann::json;
using ::testing::HasSubstr;

// REGION is an ordinary variable and TOKEN is marked secret. The tests follow both to see that the
// first reaches the stored row and the second does not.
json url_server(json headers) {
  return {{"id", "H"},
          {"kind", "mcp_http"},
          {"name", "Org search"},
          {"revision", "1"},
          {"url", "https://127.0.0.1:9/mcp"},
          {"autostart", false},
          {"headers", std::move(headers)},
          {"variables", json::array({{{"name", "REGION"}, {"value", "eu-west"}},
                                     {{"name", "TOKEN"}, {"value", "tok-Zq-5521"}, {"secret", true}}})}};
}

TEST(InstallMcpHttpHeadless, AUrlServerCarriesItsHeadersAndVariablesAndKeepsSecretsOut) {
  TempFolder home;
  Organization org;
  ChatProgram program(home, org.env());
  connect_to_organization(program);

  // The sync must fail on a header that the runtime sets itself. The next publication uses the
  // same id and revision with an allowed header, so the refusal must not block it.
  org.publish(json::array({url_server(json::array({{{"name", "Content-Type"}, {"value_template", "text/plain"}}}))}));
  EXPECT_EQ(program.ask("sync_enterprise_artifacts")["error"],
            "MCP custom header 'Content-Type' is managed by the runtime");

  org.publish(json::array({url_server(json::array({{{"name", "X-Org"}, {"value_template", "Bearer {{TOKEN}}"}}}))}));
  ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  EXPECT_EQ(read_beside(home, "SELECT transport || '|' || url || '|' || enabled FROM mcp_servers"),
            "url|https://127.0.0.1:9/mcp|0");
  const std::string env = read_beside(home, "SELECT env_json FROM mcp_servers");
  // The header is stored as its template, with the placeholder still in it. Writing the expanded
  // text would put the token into the database.
  EXPECT_THAT(env, HasSubstr("Bearer {{TOKEN}}"));
  EXPECT_THAT(env, HasSubstr("eu-west"));
  // For the secret variable the database holds a reference row with its owner, kind and label.
  EXPECT_EQ(read_beside(home, "SELECT count(*) FROM secret_refs WHERE owner_type='mcp_server' AND "
                              "owner_id='enterprise-mcp-H' AND kind='variable' AND label='TOKEN'"),
            "1");
  const json servers = program.value("list_mcp_servers");
  ASSERT_EQ(servers.size(), 1u) << servers;
  EXPECT_EQ(servers[0]["managed"], true) << servers;
  program.stop();
  // Searches the raw database bytes after the program has stopped, which would reveal the token in
  // any table and not only in the server row.
  EXPECT_EQ(app::testing::database_bytes(home).find("tok-Zq-5521"), std::string::npos);
}

}  // namespace
}  // namespace morvane::enterprise::install_mcp_http_headless_test

/*
 * Checks how a server definition sent as JSON becomes the record that storage takes, without
 * touching a database. Two stages are covered: the strict reader that fills McpServerUpsert, with
 * its own error texts, and validate_mcp_server_upsert, which normalizes the fields, drops what the
 * kind of server does not use and answers with the first rule broken. The McpValidation tests run
 * both stages through upsert, the McpRecords tests use the reader alone, and the McpUrl test calls
 * the URL check directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"
#include "utils/json/codec.hpp"

namespace morvane::mcp {
namespace {

// Here json is the project's codec namespace, so nlohmann::json is spelled out. A read failure is
// recorded and an empty input returned, so the validation answer that follows then says nothing
// about the case.
McpServerUpsert upsert(const nlohmann::json& config) {
  auto read = json::from_json_value<McpServerUpsert>(config);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read.value_or(McpServerUpsert{});
}

std::string refusal(const nlohmann::json& config) {
  auto validated = validate_mcp_server_upsert(upsert(config));
  return validated ? "accepted" : validated.error();
}

nlohmann::json url_server(std::string url) {
  return {{"name", "remote"}, {"transport", "url"}, {"url", std::move(url)}, {"enabled", true}};
}

TEST(McpUrl, LoopbackHttpOnlyAndTheParserTerms) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://mcp.example.test/mcp", "accepted"},
      {"http://127.0.0.5:8080/mcp", "accepted"},
      {"http://127.1/mcp", "accepted"},
      {"http://LOCALHOST/x", "accepted"},
      {"http://[::1]:3000/", "accepted"},
      {"http://192.168.1.5/mcp", kUrlNeedsHttps},
      {"http://localhost.example.test/", kUrlNeedsHttps},
      {"http://[::2]/", kUrlNeedsHttps},
      {"ftp://files.example.test/", kUrlScheme},
      {"https://u:p@h/", kUrlCredentials},
      {"https://u@h/", kUrlCredentials},
      {"https://h:99999/", "Invalid MCP URL: invalid port number"},
      {"https://[::g]/", "Invalid MCP URL: invalid IPv6 address"},
      {"https://1.2.3.256/", "Invalid MCP URL: invalid IPv4 address"},
      {"mcp.example.test/path", "Invalid MCP URL: relative URL without a base"},
      {"https://" + std::string(8190, 'a'), kUrlTooLong},
  };
  for (const auto& [url, expected] : cases) {
    auto ok = validate_mcp_url(url);
    EXPECT_EQ(ok ? "accepted" : ok.error(), expected) << url;
  }
}

TEST(McpValidation, FieldsAreNormalizedAndStoredForms) {
  auto validated = validate_mcp_server_upsert(upsert({
      {"name", " fs "},
      {"transport", " STDIO "},
      {"stdioLaunchMode", "Command"},
      {"command", "node"},
      {"args", nlohmann::json::array({" a ", ""})},
      {"variables",
       {{{"name", "API_KEY"}, {"secret", true}, {"secretValue", "  k-7Qz  "}},
        {{"name", "MODE"}, {"value", "   "}, {"secret", false}},
        {{"name", "  "}, {"value", "ignored"}, {"secret", false}}}},
      {"headers", {{{"name", "X"}, {"valueTemplate", "y"}}}},
      {"sandbox", {{"filesystem", {{{"path", "/x"}, {"kind", "file"}, {"mode", "read"}}}}}},
      {"enabled", true},
  }));
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->name, "fs");
  EXPECT_EQ(validated->transport, "stdio");
  EXPECT_EQ(validated->stdio_launch_mode, "command");
  EXPECT_EQ(validated->args_json, R"(["a"])");
  // No secret value goes into this text: API_KEY is written without one and as not configured.
  // MODE counts as configured though its blank value is left out, the variable with a blank name
  // is dropped, and so are the headers, since this is a stdio server.
  EXPECT_EQ(validated->env_json,
            R"({"version":1,"variables":[{"name":"API_KEY","secret":true,"configured":false},)"
            R"({"name":"MODE","secret":false,"configured":true}],"headers":[]})");
  // A command server gets the disabled policy whatever was sent, so the file grant above is
  // dropped.
  EXPECT_EQ(validated->sandbox_json, json::to_json_text(disabled_mcp_sandbox_policy()));
  ASSERT_EQ(validated->secret_changes.size(), 1u);
  EXPECT_EQ(validated->secret_changes[0].secret_value, std::optional<std::optional<std::string>>("  k-7Qz  "));
  EXPECT_FALSE(validated->url);
}

// An executable cannot opt out of the sandbox: enabled false comes out true. Private network
// access brings internet access with it, a memory limit of 0 becomes 512, and the request for 4
// processes with children comes out as 1 without them.
TEST(McpValidation, ExecutableSandboxIsNormalizedAndEnabled) {
  nlohmann::json config = {{"name", "local"},
                           {"transport", "stdio"},
                           {"stdioLaunchMode", "executable"},
                           {"command", "/opt/tools/npx"},
                           {"enabled", true},
                           {"sandbox",
                            {{"enabled", false},
                             {"network", {{"allowPrivateNetwork", true}}},
                             {"process", {{"maxMemoryMb", 0}, {"maxProcesses", 4}, {"allowChildren", true}}},
                             {"filesystem", {{{"path", " /srv/d "}, {"kind", " Folder "}, {"mode", "READ_WRITE"}}}}}}};
  auto validated = validate_mcp_server_upsert(upsert(config));
  ASSERT_TRUE(validated) << validated.error();
  auto policy = json::from_json_text<McpSandboxPolicy>(validated->sandbox_json);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->enabled);
  EXPECT_TRUE(policy->network.allow_internet && policy->network.allow_private_network);
  EXPECT_EQ(policy->process.max_processes, 1u);
  EXPECT_FALSE(policy->process.allow_children);
  EXPECT_EQ(policy->process.max_memory_mb, 512u);
  EXPECT_EQ(policy->filesystem, (std::vector<McpSandboxFilesystemGrant>{{"/srv/d", "folder", "read_write"}}));

  // Leaving the policy out gives an executable the default one, not the disabled one a command
  // server gets.
  config.erase("sandbox");
  validated = validate_mcp_server_upsert(upsert(config));
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->sandbox_json, json::to_json_text(default_mcp_sandbox_policy()));
}

// Each row is a small change to an accepted stdio definition with the one answer expected, so
// moving a rule ahead of another can change which text comes back.
TEST(McpValidation, FirstBrokenRuleAnswers) {
  const nlohmann::json base = {{"name", "s"}, {"transport", "stdio"}, {"stdioLaunchMode", "command"},
                               {"command", "npx"}, {"enabled", true}};
  // merge_patch merges objects, replaces arrays whole and removes a key whose patch value is null.
  // The row with command set to nullptr thus tests a missing command.
  const auto with = [&](nlohmann::json patch) {
    nlohmann::json config = base;
    config.merge_patch(patch);
    return config;
  };
  const auto executable = [&](nlohmann::json patch) {
    nlohmann::json config = with({{"stdioLaunchMode", "executable"}, {"command", "/opt/tools/npx"}});
    config.merge_patch(patch);
    return config;
  };
  // Lengths are measured after trimming: 256 letters with a space on each side pass, 257 letters
  // fail. Variable names are compared trimmed too, so "a" and " a" clash, but "a" and "A" are two
  // variables. The reserved loader name is caught in lower case as well. "/usr/bin:" fails because
  // the trailing colon leaves an empty entry, which a PATH search takes as the current folder. The
  // string with a NUL is given its length, or it would end at that byte.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {with({{"name", "   "}}), kNameRequired},
      {with({{"name", std::string(257, 'n')}}), kNameTooLong},
      {with({{"name", " " + std::string(256, 'n') + " "}}), "accepted"},
      {with({{"transport", "ws"}}), kTransportInvalid},
      {with({{"stdioLaunchMode", " "}}), kLaunchModeRequired},
      {with({{"stdioLaunchMode", "shell"}}), kLaunchModeInvalid},
      {with({{"command", "/usr/bin/npx"}}), kCommandNotFromPath},
      {with({{"command", "C:\\tools\\npx.exe"}}), kCommandNotFromPath},
      {with({{"command", "  "}}), kCommandNameRequired},
      {with({{"stdioLaunchMode", "executable"}, {"command", nullptr}}), kCommandPathRequired},
      {executable({{"command", "C:\\tools\\npx.exe"}}), kCommandPathRelative},
      {with({{"variables", {{{"name", "K"}, {"secret", true}, {"value", "plain"}}}}}),
       "MCP variable 'K' is secret; its value must be sent as secretValue"},
      {with({{"variables", {{{"name", "K"}, {"secret", true}, {"value", "  "}}}}}), "accepted"},
      {with({{"variables", {{{"name", "ld_audit"}, {"secret", false}, {"value", "x"}}}}}),
       "MCP variable 'ld_audit' is reserved for the program loader"},
      {with({{"variables", {{{"name", "Path"}, {"secret", false}, {"value", "/usr/bin:/bin"}}}}}), "accepted"},
      {with({{"variables", {{{"name", "Path"}, {"secret", false}, {"value", "/usr/bin:"}}}}}),
       "MCP variable 'Path' may only list absolute folders"},
      {executable({{"command", "../../bin/sh"}}), kCommandPathRelative},
      {executable({{"command", "/opt/a\nb"}}), kCommandControl},
      {with({{"command", std::string("np\0x", 4)}}), kCommandControl},
      {with({{"transport", "url"}}), kUrlRequired},
      {with({{"args", nlohmann::json::array({std::string(32769, 'a')})}}), kArgumentsTooLarge},
      {with({{"variables", {{{"name", "1X"}, {"secret", false}}}}}), "MCP variable '1X' must start with a letter or underscore"},
      {with({{"variables", {{{"name", "A-B"}, {"secret", false}}}}}),
       "MCP variable 'A-B' may only contain letters, numbers, and underscores"},
      {with({{"variables", {{{"name", "a"}, {"secret", false}}, {{"name", " a"}, {"secret", true}}}}}),
       "MCP variable 'a' is duplicated"},
      {with({{"variables", {{{"name", "a"}, {"secret", false}}, {{"name", "A"}, {"secret", true}}}}}), "accepted"},
      {executable({{"sandbox", {{"process", {{"maxMemoryMb", 16385}}}}}}),
       kSandboxMemoryTooLarge},
      {executable({{"sandbox", {{"process", {{"maxMemoryMb", 16384}}}}}}), "accepted"},
      {executable({{"sandbox", {{"process", {{"maxRuntimeSec", 86401}}}}}}),
       kSandboxLimitsTooLarge},
      {executable({{"sandbox", {{"filesystem", {{" ", "file", "read"}}}}}}),
       kSandboxGrantPathRequired},
      {executable({{"sandbox", {{"filesystem", {{"/a", "directory", "read"}}}}}}),
       kSandboxGrantKind},
      {executable({{"sandbox", {{"filesystem", {{"/a", "file", "write"}}}}}}),
       kSandboxGrantMode},
      // A command server drops the policy without looking at it.
      {with({{"sandbox", {{"process", {{"maxMemoryMb", 99999}}}}}}), "accepted"},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(refusal(config), expected) << config.dump();
}

TEST(McpValidation, HeadersOfUrlServers) {
  const auto headers = [](nlohmann::json list) {
    nlohmann::json config = url_server("https://h/");
    config["headers"] = std::move(list);
    return refusal(config);
  };
  const auto h = [](std::string name, std::string value) {
    return nlohmann::json{{"name", std::move(name)}, {"valueTemplate", std::move(value)}};
  };
  // Header names are compared without regard to case, and the message quotes the name as it was
  // sent.
  EXPECT_EQ(headers({h("X-A", "1"), h("x-a", "2")}), "MCP custom header 'x-a' is duplicated");
  EXPECT_EQ(headers({h("content-type", "text/plain")}), "MCP custom header 'content-type' is managed by the runtime");
  EXPECT_EQ(headers({h("MCP-Session-Id", "s")}), "MCP custom header 'MCP-Session-Id' is managed by the runtime");
  EXPECT_EQ(headers({h("Bad Name", "v")}), "MCP custom header 'Bad Name' is not a valid header name");
  EXPECT_EQ(headers({h("X", " ")}), kHeaderIncomplete);
  // An entry blank in both parts is skipped, where one with only a name is refused. ${TOKEN}
  // passes although no such variable is declared.
  EXPECT_EQ(headers({h(" ", " "), h("Authorization", "Bearer ${TOKEN}")}), "accepted");
  auto many = nlohmann::json::array();
  for (int i = 0; i < 129; ++i) many.push_back(h("X" + std::to_string(i), "v"));
  nlohmann::json stdio = {{"name", "s"}, {"transport", "stdio"}, {"stdioLaunchMode", "command"},
                          {"command", "npx"}, {"enabled", true}, {"headers", many}};
  // The count is checked even for a stdio server, whose headers would otherwise be dropped: 129
  // are too many.
  EXPECT_EQ(refusal(stdio), kTooManyEntries);
}

TEST(McpRecords, ReaderTextsOfTheSaveInput) {
  const auto read_error = [](const nlohmann::json& config) {
    auto read = json::from_json_value<McpServerUpsert>(config);
    return read ? std::string("read") : read.error();
  };
  EXPECT_EQ(read_error({{"name", "a"}, {"transport", "url"}}), "missing field `enabled`");
  EXPECT_EQ(read_error({{"enabled", true}}), "missing field `name`");
  // args may be left out, as the command servers above show, but an explicit null does not stand
  // for an empty list.
  EXPECT_EQ(read_error({{"name", "a"}, {"transport", "url"}, {"enabled", true}, {"args", nullptr}}).substr(0, 13),
            "invalid type:");
  // The inner array is built with nlohmann::json::array because a braced pair starting with a
  // string would become an object. As an array it is read by position, and a grant needs all three
  // parts.
  EXPECT_EQ(read_error({{"name", "a"},
                        {"transport", "url"},
                        {"enabled", true},
                        {"sandbox", {{"filesystem", nlohmann::json::array({nlohmann::json::array({"/x", "file"})})}}}}),
            "invalid length 2, expected struct McpSandboxFilesystemGrant with 3 elements");
  EXPECT_EQ(read_error({{"name", "a"}, {"transport", "url"}, {"enabled", true},
                        {"variables", {{{"name", "V"}}}}}),
            "missing field `secret`");

  // Null and absent must stay apart: null gives an outer optional holding an empty one, absence
  // leaves the outer one empty. A save takes the latter as leaving the stored secret alone.
  auto tri = json::from_json_value<McpVariableInput>({{"name", "V"}, {"secret", true}, {"secretValue", nullptr}});
  ASSERT_TRUE(tri);
  EXPECT_TRUE(tri->secret_value.has_value() && !tri->secret_value->has_value());
  tri = json::from_json_value<McpVariableInput>({{"name", "V"}, {"secret", true}});
  ASSERT_TRUE(tri);
  EXPECT_FALSE(tri->secret_value.has_value());
}

TEST(McpRecords, SandboxPolicyDefaultsAndRoundTrip) {
  // Missing parts take the disabled policy's values, and an array fills fields by position, so
  // [true] sets enabled alone and yields the default policy.
  EXPECT_EQ(json::from_json_text<McpSandboxPolicy>("{}").value(), disabled_mcp_sandbox_policy());
  EXPECT_EQ(json::from_json_text<McpSandboxPolicy>("[]").value(), disabled_mcp_sandbox_policy());
  EXPECT_EQ(json::from_json_text<McpSandboxPolicy>("[true]").value(), default_mcp_sandbox_policy());
  // An absent field gets its default, while an empty string counts as given and is kept.
  auto hardening = json::from_json_text<McpSandboxHardeningPolicy>(R"({"win32k":""})").value();
  EXPECT_TRUE(hardening.disable_extension_points && hardening.strict_handles);
  EXPECT_EQ(hardening.dynamic_code, "default");
  EXPECT_EQ(hardening.win32k, "");
  // 4294967296 is 2^32: it overflows the process count but fits the wider memory field, whose
  // upper limit is left to validation. 512.0 is refused because it is written as a floating-point
  // number, even though its value is whole.
  EXPECT_FALSE(json::from_json_text<McpSandboxProcessPolicy>(R"({"maxProcesses":4294967296})"));
  EXPECT_TRUE(json::from_json_text<McpSandboxProcessPolicy>(R"({"maxMemoryMb":4294967296})"));
  EXPECT_FALSE(json::from_json_text<McpSandboxProcessPolicy>(R"({"maxMemoryMb":512.0})"));
  // A repeated key is an error even when both values agree.
  EXPECT_EQ(json::from_json_text<McpSandboxPolicy>(R"({"enabled":true,"enabled":true})").error().substr(0, 25),
            "duplicate field `enabled`");

  McpSandboxPolicy policy = default_mcp_sandbox_policy();
  policy.filesystem.push_back({"/a b", "folder", "read"});
  policy.process.max_runtime_sec = 60;
  const std::string text = json::to_json_text(policy);
  EXPECT_EQ(json::from_json_text<McpSandboxPolicy>(text).value(), policy);
  // Pins the exact stored text: field order, camelCase names and a null written out for the unset
  // run time limit. Other tests compare sandbox_json as whole text, so a change here shows there
  // too.
  EXPECT_EQ(json::to_json_text(disabled_mcp_sandbox_policy()),
            R"({"enabled":false,"allowWorkspaceRead":false,"filesystem":[],"network":{"allowInternet":false,)"
            R"("allowPrivateNetwork":false},"process":{"allowChildren":false,"maxProcesses":1,"maxMemoryMb":512,)"
            R"("maxRuntimeSec":null,"maxStdoutBytes":10485760,"maxStderrBytes":10485760},"hardening":)"
            R"({"disableExtensionPoints":true,"strictHandles":true,"dynamicCode":"default","win32k":"default"}})");
}

}  // namespace
}  // namespace morvane::mcp

/*
 * Runs the headless program against a fake enterprise service and checks what publishing sends and
 * what it leaves in the local database. A test starts the program on its own home folder, connects
 * it, puts rows in with SQL, and then asks for commands by name. Afterwards the requests recorded
 * by the fake and the rows read beside the program are compared with the answers. Processes go up
 * as JSON with rewritten references and a checksum, skills as a form with a ZIP file. The role
 * check reads the stored connection, so tests change the role there with an SQL update.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "enterprise/publish_checksum.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "enterprise_program.hpp"
#include "utils/sha256.hpp"

namespace morvane::enterprise::publish_headless_test {
namespace {

using app::testing::data_folder;
using app::testing::Program;
using app::testing::read_beside;
using app::testing::TempFolder;
using morvane::testing::FakeEnterpriseServer;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

using testing::connect_program;
using testing::service_env;
using testing::sqlite_exec;

// A node of a process board in the form the program stores.
json agent_node(const std::string& id, const std::string& label, const json& settings) {
  // Gives the node empty blacklists by default, so a test names only the settings it is about.
  json process = {{"description", ""}, {"mcpConfig", {{"mode", "blacklist"}, {"items", json::array()}}},
                  {"a2aConfig", {{"mode", "blacklist"}, {"items", json::array()}}}};
  // update() replaces whole top-level keys. A test that passes mcpConfig must therefore give both
  // mode and items, as nothing of the default is merged in.
  process.update(settings);
  return {{"id", id},
          {"type", "process"},
          {"label", label},
          {"x", 0},
          {"y", 0},
          {"processSettings", process},
          {"decisionSettings", nullptr},
          {"subProcessSettings", nullptr}};
}

json board(const std::vector<json>& nodes) { return {{"nodes", nodes}, {"edges", json::array()}}; }

// Inserts a process with one published version, v1, whose snapshot equals the draft. Extra columns
// and values go at the end of their lists, so both must begin with a comma and name the same
// number of entries. The snapshot is placed in a quoted SQL literal without escaping, so it must
// not contain a single quote.
std::string insert_process(const std::string& id, const json& snapshot, const std::string& extra_columns = "",
                           const std::string& extra_values = "") {
  const std::string text = snapshot.dump();
  return fmt::format(
      "INSERT INTO processes (id, title, draft_json, created_at, updated_at, current_published_version{}) "
      "VALUES ('{}', 'T', '{}', 't', 't', 'v1'{});\n"
      "INSERT INTO process_versions (process_id, version, title, preview, snapshot_json, published_at) "
      "VALUES ('{}', 'v1', 'T', '1 block - 0 links', '{}', 't');\n",
      extra_columns, id, text, extra_values, id, text);
}

// Gives every test a new home folder and a new fake service. Programs are local to the test
// bodies, so they are destroyed before these two members.
class PublishHeadless : public ::testing::Test {
 protected:
  void SetUp() override { fake_.set_account("person@example.com", "acct-Zq-token"); }
  testing::Env env() const { return service_env(fake_); }
  void connect(Program& program) { connect_program(program); }

  TempFolder home_;
  FakeEnterpriseServer fake_;
};

// Every attempt here has to fail before anything reaches the service. The order of the calls also
// shows the order of the checks: with the role still "member", a process that is unsaved, bound to
// files or too large reports that problem and not the role.
TEST_F(PublishHeadless, RefusalsSendNothing) {
  fake_.set_role("member");
  Program program(home_, env());
  connect(program);
  const json fine = agent_node("n1", "N", {{"modelEndpointId", "M"}});
  json bound = agent_node("s1", "Sub", {{"modelEndpointId", "M"}});
  // The binding sits in SUB, while CALLER only refers to it. Publishing CALLER must follow the
  // reference to find it.
  bound["processSettings"]["fileAccess"] = {
      {"version", 1}, {"entries", json::array({{{"id", "f"}, {"path", "/tmp/x"}, {"kind", "file"}, {"access", "read_only"}}})}};
  json sub_node = {{"id", "sp"},           {"type", "sub_process"},      {"label", "Call"},
                   {"x", 0},               {"y", 0},                     {"processSettings", nullptr},
                   {"decisionSettings", nullptr},
                   {"subProcessSettings", {{"processId", "SUB"}, {"payloadJson", "{}"}}}};
  std::vector<json> many;
  // The 513 nodes name 513 different processes, so none of them can be counted as a repeat. None
  // exists either, yet the expected error is about their number, so the limit applies before a
  // missing process is reported.
  for (int i = 0; i < 513; ++i) {
    json node = sub_node;
    node["id"] = fmt::format("sp{}", i);
    node["subProcessSettings"]["processId"] = fmt::format("missing-{}", i);
    many.push_back(node);
  }
  std::string sql = insert_process("MEMBER", board({fine})) + insert_process("SUB", board({bound})) +
                    insert_process("CALLER", board({sub_node})) + insert_process("MANY", board(many)) +
                    insert_process("NOMODEL", board({agent_node("n1", "N", json::object())})) +
                    "INSERT INTO processes (id, title, draft_json, created_at, updated_at) "
                    "VALUES ('UNSAVED', 'T', '{\"nodes\":[],\"edges\":[]}', 't', 't');\n";
  sqlite_exec(home_, sql);
  const auto publish = [&](const std::string& id) {
    return program.ask("publish_process_to_enterprise", {{"id", id}})["error"];
  };
  // The board names a model endpoint M that is not in the database, but the role is what gets
  // reported. The role check thus comes before the models are resolved.
  EXPECT_EQ(publish("MEMBER"), "Only organization owners and admins can publish processes to enterprise");
  EXPECT_EQ(publish("UNSAVED"), "Save the process locally before publishing it to enterprise.");
  EXPECT_EQ(publish("CALLER"),
            "Processes with local file/folder bindings cannot be shared through Enterprise. Remove the bindings, "
            "including those in subprocesses, before publishing.");
  EXPECT_EQ(publish("MANY"), "Too many subprocess dependencies.");
  // Changed behind the running program, which must read the role again for the next publish. As
  // owner, NOMODEL gets past the role check and fails on its missing model.
  sqlite_exec(home_, "UPDATE enterprise_connections SET role = 'owner';");
  EXPECT_EQ(publish("NOMODEL"), "Process node 'N' must select an enterprise-published model endpoint before publishing.");
  program.stop();
  EXPECT_TRUE(fake_.requests_to("processes/publish").empty());
  // A refused publish must not mark the process as managed either.
  EXPECT_EQ(read_beside(home_, "SELECT COUNT(*) FROM processes WHERE managed_by IS NOT NULL"), "0");
}

TEST_F(PublishHeadless, APublishSendsTheRewrittenBoardWithItsChecksumAndARepublishItsId) {
  Program program(home_, env());
  connect(program);
  // The three items cover three cases: "  internal  " is sent with its blanks, "mcp:S:tool" names
  // a tool of server S, and "S" is the bare server name. The last two both turn into the reference
  // to artifact A, and the tool part is lost.
  const json node = agent_node(
      "n1", "N",
      {{"modelEndpointId", "M"},
       {"mcpConfig", {{"mode", "whitelist"}, {"items", {"  internal  ", "mcp:S:tool", "S"}}}},
       {"description", "a <b> & c"}});
  // The local ids differ from the enterprise ones on purpose. Endpoint M must go out as M-res, and
  // server S leads through its id srv to the artifact whose local_id is srv, which gives A.
  sqlite_exec(home_, insert_process("P", board({node})) + R"sql(
INSERT INTO model_endpoints (id, name, provider, enabled, created_at, updated_at, managed_by, managed_resource_id, locked)
  VALUES ('M', 'm', 'openai', 1, 't', 't', 'enterprise', 'M-res', 1);
INSERT INTO mcp_servers (id, name, transport, stdio_launch_mode, command, args_json, env_json, enabled, created_at)
  VALUES ('srv', 'S', 'stdio', 'command', 'x', '[]', '{}', 1, 't');
INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, manifest_json,
  status, updated_at) VALUES ('A', 'e1', 'mcp_binary', '1', 'S', 'mcp', 'srv', '{}', 'installed', 't');
)sql");
  auto answer = program.ask("publish_process_to_enterprise", {{"id", "P"}});
  ASSERT_EQ(answer["ok"], true) << program.raw();
  EXPECT_EQ(answer["value"]["version"], "v1");
  // Nothing has changed since the first publish. The second one is made to see whether the id
  // given by the service is sent back.
  auto again = program.ask("publish_process_to_enterprise", {{"id", "P"}});
  ASSERT_EQ(again["ok"], true) << program.raw();
  program.stop();

  const auto requests = fake_.requests_to("processes/publish");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + fake_.access_token());
  // Parsed in order, because the sequence of the keys in the body is checked as well.
  const auto body = ordered_json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("resource_id", "source_process_id", "title", "preview", "version",
                                           "snapshot_json", "snapshot_sha256", "snapshot_checksum_algorithm",
                                           "dependencies"));
  // A first publication has no enterprise id yet, and the key is sent as null instead of being
  // left out.
  EXPECT_TRUE(body["resource_id"].is_null());
  EXPECT_EQ(body["source_process_id"], "P");
  EXPECT_EQ(body["snapshot_checksum_algorithm"], "morvane-json-v1");
  // A appears once although two items refer to it: the dependency list drops repeats, while the
  // items in the board keep them.
  EXPECT_EQ(body["dependencies"].dump(),
            R"({"model_endpoint_ids":["M-res"],"mcp_binary_ids":["A"],"skill_ids":[]})");
  const auto& settings = body["snapshot_json"]["nodes"][0]["processSettings"];
  EXPECT_EQ(settings["modelEndpointId"], "enterprise-model-M-res");
  EXPECT_EQ(settings["mcpConfig"]["items"], json({"  internal  ", "mcp:enterprise-mcp-A", "mcp:enterprise-mcp-A"}));
  EXPECT_EQ(settings["description"], "a <b> & c");
  // The checksum has to match the board as it was sent, after the references were rewritten. Going
  // through dump() turns the ordered value into plain json, and the sorted keys of the checksum
  // text make the order in the body irrelevant.
  EXPECT_EQ(body["snapshot_sha256"],
            verify_process_snapshot_checksum(json::parse(body["snapshot_json"].dump()), std::nullopt).value());

  const auto second = json::parse(requests[1].body);
  // Set by the first answer. The second request must carry this id, so that the service updates
  // the same resource instead of creating another.
  const std::string id = read_beside(home_, "SELECT managed_resource_id FROM processes WHERE id = 'P'");
  EXPECT_TRUE(id.starts_with("proc-res-")) << id;
  EXPECT_EQ(second["resource_id"], id);
  // The publisher's own process is marked as such but stays unlocked, so it can still be edited
  // here.
  EXPECT_EQ(read_beside(home_, "SELECT managed_by || ' ' || locked FROM processes WHERE id = 'P'"),
            "enterprise_publisher 0");
}

// Saving a draft this way also turns an installed process into one that this desktop publishes:
// the lock goes, and the manager changes from 'enterprise' to 'enterprise_publisher'.
TEST_F(PublishHeadless, AnEnterpriseDraftIsSavedOnlyForAManagedLockedProcess) {
  Program program(home_, env());
  connect(program);
  const json empty = board({});
  // L has no manager and must be refused. E is managed and locked at draft revision 4, so a
  // successful save answers with 5.
  sqlite_exec(home_, insert_process("L", empty) +
                         insert_process("E", empty, ", managed_by, managed_resource_id, locked, draft_revision",
                                        ", 'enterprise', 'R', 1, 4"));
  const json input = {{"title", "New"}, {"snapshot", empty}};
  json local = input;
  local["id"] = "L";
  EXPECT_EQ(program.ask("save_enterprise_process_draft", {{"input", local}})["error"],
            "Only an enterprise-managed draft can use this snapshot boundary");
  json managed = input;
  managed["id"] = "E";
  auto saved = program.ask("save_enterprise_process_draft", {{"input", managed}});
  ASSERT_EQ(saved["ok"], true) << program.raw();
  EXPECT_EQ(saved["value"]["revision"], 5);
  EXPECT_EQ(saved["value"]["locked"], false);
  EXPECT_EQ(saved["value"]["managedBy"], "enterprise_publisher");
  EXPECT_EQ(saved["value"]["title"], "New");
  program.stop();
}

}  // namespace
}  // namespace morvane::enterprise::publish_headless_test

namespace morvane::enterprise::publish_headless_test {
namespace {

using morvane::testing::form_parts;
using morvane::testing::ScriptedResponse;

// Follows one skill through four publish attempts: refused for its role, sent again after one 401,
// failed after two, and published once more under its known id.
TEST_F(PublishHeadless, ASkillGoesUpAsAZipFormAndItsRowRemembersThePublication) {
  fake_.set_role("member");
  Program program(home_, env());
  connect(program);
  auto saved = program.ask("save_skill", {{"input",
                                           {{"metadataYaml", "name: \"my-skill\"\ndescription: \"Does <x>\""},
                                            {"body", "# Instructions\nDo it.\n"},
                                            {"enabled", true}}}});
  ASSERT_EQ(saved["ok"], true) << program.raw();
  const std::string id = saved["value"]["id"];
  EXPECT_EQ(program.ask("publish_skill_to_enterprise", {{"id", id}})["error"],
            "Only organization owners and admins can publish processes to enterprise");
  sqlite_exec(home_, "UPDATE enterprise_connections SET role = 'admin';");

  // A refusal without a JSON body is sent again once after a token request.
  const auto refreshes = fake_.requests_to("enterprise/token").size();
  // One scripted refusal is used up by the first attempt, so the repeat after the token request
  // gets the fake's normal answer.
  fake_.script("skills/publish", ScriptedResponse::text(401, "nope"));
  auto published = program.ask("publish_skill_to_enterprise", {{"id", id}});
  ASSERT_EQ(published["ok"], true) << program.raw();
  EXPECT_EQ(published["value"]["managedBy"], "enterprise_publisher");
  EXPECT_EQ(fake_.requests_to("enterprise/token").size(), refreshes + 1);

  // Two refusals cover both the attempt and its single repeat, so now the error reaches the
  // caller. A third attempt would have succeeded and hidden it.
  fake_.script("skills/publish", ScriptedResponse::text(401, "nope"));
  fake_.script("skills/publish", ScriptedResponse::text(401, "nope"));
  EXPECT_EQ(program.ask("publish_skill_to_enterprise", {{"id", id}})["error"],
            "Morvane enterprise service returned 401 Unauthorized");
  auto again = program.ask("publish_skill_to_enterprise", {{"id", id}});
  ASSERT_EQ(again["ok"], true) << program.raw();
  program.stop();

  const auto requests = fake_.requests_to("skills/publish");
  // The role refusal sends nothing, the first publish sends two requests, the failed one two, and
  // the last one a single request: 0 + 2 + 2 + 1 = 5. Index 1 is therefore the first accepted
  // upload and index 4 the last.
  ASSERT_EQ(requests.size(), 5u);
  const auto first = form_parts(requests[1]);
  std::vector<std::string> names;
  for (const auto& part : first) names.push_back(part.name);
  EXPECT_THAT(names, ::testing::ElementsAre("kind", "source_skill_id", "name", "description", "revision_label", "file"));
  EXPECT_EQ(first[0].value, "skill");
  EXPECT_EQ(first[1].value, id);
  EXPECT_EQ(first[2].value, "my-skill");
  EXPECT_EQ(first[3].value, "Does <x>");
  EXPECT_EQ(first[5].file_name, id + ".zip");
  EXPECT_EQ(first[5].content_type, "application/zip");
  EXPECT_TRUE(first[5].value.starts_with("PK")) << "not a ZIP archive";
  // The revision label is the digest of the archive bytes in the same form, so it can be checked
  // without unpacking the ZIP.
  EXPECT_EQ(first[4].value, sha256_hex(first[5].value));

  const auto last = form_parts(requests[4]);
  // One part more than the first upload: the artifact id kept in the local row is added at the end
  // as resource_id.
  ASSERT_EQ(last.size(), 7u);
  EXPECT_EQ(last[6].name, "resource_id");
  const std::string artifact = read_beside(home_, "SELECT artifact_id FROM enterprise_artifacts");
  EXPECT_EQ(last[6].value, artifact);
  EXPECT_EQ(read_beside(home_, "SELECT status || ' ' || kind || ' ' || local_kind || ' ' || local_id || ' ' || "
                               "enterprise_id FROM enterprise_artifacts"),
            "published skill skill " + id + " e1");
  // The row keeps the checksum of the latest upload, which is the label that upload carried.
  EXPECT_EQ(read_beside(home_, "SELECT content_sha256 FROM enterprise_artifacts"), last[4].value);
  const std::string revision = read_beside(home_, "SELECT revision FROM enterprise_artifacts");
  // The stored revision has a form of its own and is not the checksum that was sent as
  // revision_label.
  EXPECT_TRUE(revision.starts_with("rev-")) << revision;
  // The stored manifest is compared as text, so its alphabetical key order counts too. "id" is the
  // artifact id and publisher_local_id the skill's id on this desktop, and mixing them up would
  // break the link between the two. The doubled braces are fmt's way to write a single one.
  EXPECT_EQ(read_beside(home_, "SELECT manifest_json FROM enterprise_artifacts"),
            fmt::format(R"({{"archive_sha256":"{}","description":"Does <x>","id":"{}","kind":"skill","locked":false,)"
                        R"("managed":true,"name":"my-skill","publisher_local_id":"{}","revision":"{}"}})",
                        last[4].value, artifact, id, revision));
}

}  // namespace
}  // namespace morvane::enterprise::publish_headless_test

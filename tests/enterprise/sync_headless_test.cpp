/*
 * Runs the headless program against a fake enterprise service and checks what a sync leaves in its
 * answers, events, requests and database. A test usually connects the program, gives the fake a
 * signed envelope and calls sync(), which collects the events that come before the answer. A
 * refused manifest has to show the same error in the answer and as lastError of the connection.
 * The program is stopped before a test opens its Database, so those queries see the final state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "enterprise_fake/enterprise_fake.hpp"
#include "enterprise_program.hpp"
#include "manifest_signer.hpp"
#include "utils/base64.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise::sync_headless_test {
namespace {

using app::testing::data_folder;
using app::testing::Database;
using app::testing::Program;
using app::testing::TempFolder;
using morvane::testing::FakeEnterpriseServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;
namespace fs = std::filesystem;

// The tests that compare this key sign version 7 with folder_policy(), while issued_at and
// expires_at come from the clock. A constant can match only because those two times do not affect
// the key.
constexpr const char* kKey = "process-version-v2-m7-2a81957f8b1eef39c0356de2e61132c067b1d58bc0cc7d04c49f60bd4017e67f";

using testing::Signer;

// Times are taken relative to now, so the manifests do not expire as the calendar moves on. A
// negative value lies in the past.
std::string in_seconds(std::int64_t seconds) { return *format_utc_timestamp(unix_seconds_now() + seconds, 0); }

// A manifest that is valid from a minute ago until a day from now. Tests that need a refusal spoil
// one part of it, so that a single rule is at stake.
json manifest(std::uint64_t version, json artifacts = json::array()) {
  return {{"manifest_id", "m1"},          {"manifest_version", version},
          {"enterprise_id", "e1"},        {"member_id", "u-1"},
          {"issued_at", in_seconds(-60)}, {"expires_at", in_seconds(86400)},
          {"file_access_policy_version", 1}, {"artifacts", std::move(artifacts)}};
}

// This artifact has no download_url, so applying it needs no archive from the fake. Its effect is
// visible as the path in the settings.
json folder_policy() {
  return {{"id", "fa1"},         {"kind", "file_access"}, {"name", "Shared"}, {"revision", "1"},
          {"path", "/srv/shared"}, {"path_kind", "folder"}, {"recursive", true}, {"tier", "write"}};
}

struct Answer {
  json answer;
  std::vector<json> events;
};

// The command's answer and the events written before it.
Answer sync(Program& program) {
  const int id = program.send("sync_enterprise_artifacts");
  Answer out;
  // The limit of 20 lines ends the loop even if events keep coming. Without an answer by then,
  // out.answer stays null and the caller's checks fail.
  for (int lines = 0; lines < 20; ++lines) {
    auto line = program.receive();
    if (line.contains("event")) {
      out.events.push_back(line);
      continue;
    }
    // Events carry no request id to check, but the answer has to belong to the command just sent.
    EXPECT_EQ(line["id"], id);
    out.answer = line;
    break;
  }
  return out;
}

class SyncHeadless : public ::testing::Test {
 protected:
  void SetUp() override { fake_.set_account("person@example.com", "acct-Zq-token"); }
  // These settings point the program at the fake's origins, let it accept the fake's certificate,
  // and make the signer's key a known one. Without that key even a correctly signed envelope would
  // be refused as not trusted.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"MORVANE_TEST_SERVICE_ORIGINS", fake_.origins()},
            {"MORVANE_TEST_CA_FILE", fake_.ca_file().string()},
            {"MORVANE_TEST_ENTERPRISE_MANIFEST_KEYS", signer_.key_text()}};
  }
  void connect(Program& program) {
    // The account has to be saved before the connection is made, and its email and token have to
    // equal those given to the fake in SetUp.
    program.ask("save_enterprise_account", {{"input", {{"email", "person@example.com"}, {"token", "acct-Zq-token"}}}});
    auto connected = program.ask("connect_enterprise", {{"input", {{"enterpriseId", "e1"}}}});
    // A failed ASSERT leaves only this helper, not the test that called it, so the raw output is
    // added to explain the failures that follow.
    ASSERT_EQ(connected["ok"], true) << program.raw();
  }

  // Each test holds its Program as a local variable, so the program is gone before these members,
  // its folder and its server, are destroyed.
  TempFolder home_;
  FakeEnterpriseServer fake_;
  Signer signer_;
};

TEST_F(SyncHeadless, NotConnectedSendsNothing) {
  Program program(home_, env());
  auto result = sync(program);
  EXPECT_EQ(result.answer["value"],
            json::parse(R"({"synced":false,"status":"not_connected","artifactCount":0,"detail":null})"))
      << program.raw();
  // A sync that had nothing to do announces nothing: the artifacts event belongs to an applied
  // manifest.
  EXPECT_TRUE(result.events.empty());
  EXPECT_TRUE(fake_.requests().empty());
  program.stop();
}

TEST_F(SyncHeadless, AppliesASignedManifestOnceThenFindsItCurrent) {
  Program program(home_, env());
  connect(program);
  // The manifest is kept in a variable because the expected detail quotes its two times. A second
  // call to manifest() could fall into the next second and give other values.
  const auto first_manifest = manifest(7, json::array({folder_policy()}));
  fake_.set_manifest(signer_.envelope_json(first_manifest.dump()));

  auto applied = sync(program);
  ASSERT_EQ(applied.answer["ok"], true) << program.raw();
  // All counts are zero although a policy was applied: a file_access entry is not counted as an
  // installed artifact, and artifactCount is 0 for the same reason.
  const std::string detail =
      fmt::format("Applied manifest m1 issued at {} (expires: {}, role: unknown, permissions: 0; kept: 0, installed: 0, "
                  "updated: 0, retired: 0)",
                  first_manifest["issued_at"].get<std::string>(), first_manifest["expires_at"].get<std::string>());
  EXPECT_EQ(applied.answer["value"],
            (json{{"synced", true}, {"status", "synced"}, {"artifactCount", 0}, {"detail", detail}}));
  // sync() stops reading at the answer, so an event found here was written before it.
  ASSERT_EQ(applied.events.size(), 1u);
  EXPECT_EQ(applied.events[0]["event"], "enterprise-artifacts-synced");
  EXPECT_EQ(applied.events[0]["payload"], applied.answer["value"]);

  const auto requests = fake_.requests_to("artifacts/manifest");
  ASSERT_EQ(requests.size(), 1u);
  // ordered_json keeps the keys as they were sent. Plain json would sort them, and the order check
  // below would then say nothing about the request.
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("capabilities", "enterprise_id", "desktop_client_id", "app_version",
                                           "platform", "arch", "installed_artifacts"));
  EXPECT_EQ(body["capabilities"], json::array({"file_access_tiers_v1"}));
  EXPECT_EQ(body["enterprise_id"], "e1");
  // The installation's identity and version, as the connect sent them.
  const auto connect_body = json::parse(fake_.requests_to("enterprise/connect").at(0).body);
  EXPECT_EQ(body["desktop_client_id"], connect_body["desktop_client_id"]);
  EXPECT_FALSE(body["desktop_client_id"].get<std::string>().empty());
  EXPECT_EQ(body["app_version"], connect_body["app_version"]);
  // The expected platform and architecture are literals, so this test passes only on 64-bit x86
  // Linux.
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["arch"], "x86_64");
  EXPECT_EQ(body["installed_artifacts"], json::array());

  auto settings = program.ask("get_settings");
  EXPECT_THAT(settings.dump(), ::testing::HasSubstr("/srv/shared")) << program.raw();
  auto status = program.ask("get_enterprise_connection");
  EXPECT_EQ(status["value"]["syncStatus"], "synced");

  // The fake still serves the same envelope, so the manifest key matches the accepted one and the
  // sync ends without installing anything.
  auto again = sync(program);
  EXPECT_EQ(again.answer["value"]["detail"],
            fmt::format("Manifest {} is already current; no downloads or installs were needed.", kKey));

  // Version 5 is properly signed and not expired; it is refused only because 7 was accepted
  // before. The status turns stale, but the generation of version 7 stays current, as the database
  // shows at the end.
  fake_.set_manifest(signer_.envelope_json(manifest(5).dump()));
  auto rollback = sync(program);
  EXPECT_EQ(rollback.answer["error"], "Enterprise manifest rollback was blocked: received version 5, previously accepted 7.");
  EXPECT_TRUE(rollback.events.empty());
  status = program.ask("get_enterprise_connection");
  EXPECT_EQ(status["value"]["syncStatus"], "stale");
  EXPECT_EQ(status["value"]["lastError"], rollback.answer["error"]);
  program.stop();

  Database db(data_folder(home_));
  // The generation's id is not known in advance, so it is read back and put in front of
  // ":current".
  EXPECT_EQ(db.text("SELECT id || ':' || status FROM enterprise_sync_generations"),
            db.text("SELECT id FROM enterprise_sync_generations") + ":current");
  EXPECT_EQ(db.text("SELECT manifest_id FROM enterprise_sync_generations"), kKey);
}

TEST_F(SyncHeadless, RefusedManifestsLeaveNoGeneration) {
  Program program(home_, env());
  connect(program);
  // The key id in capitals names the same letters but has to count as unknown: key ids are
  // compared case-sensitively.
  std::string upper = signer_.key_id();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The policy artifact is needed here, because the version acknowledgement is required only when
  // a manifest carries file access entries.
  auto no_version = manifest(7, json::array({folder_policy()}));
  no_version.erase("file_access_policy_version");
  auto expired = manifest(7);
  expired["expires_at"] = in_seconds(-1);
  // The other fields of this skill are filled in plausibly, so that the archive size is the reason
  // for the refusal. The error names the artifact by its name "N", not by its id "s".
  auto large = manifest(7, json::array({{{"id", "s"}, {"kind", "skill"}, {"name", "N"}, {"revision", "1"},
                                         {"download_url", "https://d.test/s.zip"}, {"archive_sha256", std::string(64, 'a')},
                                         {"archive_size_bytes", 536870913}}}));
  // Payload and signature stay untouched, so only the lookup of the key can fail.
  auto with_key = [&](std::string key_id) {
    auto envelope = json::parse(signer_.envelope_json(manifest(7).dump()));
    envelope["key_id"] = key_id;
    return envelope.dump();
  };
  // Both envelopes are validly signed by the same key. Only the pairing is wrong: the payload of
  // version 8 stands under the signature of version 7.
  auto changed_payload = [&] {
    auto envelope = json::parse(signer_.envelope_json(manifest(7).dump()));
    auto other = json::parse(signer_.envelope_json(manifest(8).dump()));
    envelope["payload"] = other["payload"];
    return envelope.dump();
  };
  // The 63 bytes are correctly encoded, so decoding succeeds and the length check is what refuses
  // them.
  auto short_signature = [&] {
    auto envelope = json::parse(signer_.envelope_json(manifest(7).dump()));
    envelope["signature"] = base64url_encode_unpadded(std::string(63, 'x'));
    return envelope.dump();
  };
  // The payload is expected without padding, so a single added "=" has to be refused even though
  // the data before it is unchanged.
  auto padded = [&] {
    auto envelope = json::parse(signer_.envelope_json(manifest(7).dump()));
    envelope["payload"] = envelope["payload"].get<std::string>() + "=";
    return envelope.dump();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "Enterprise service returned a legacy unsigned artifact manifest. Deploy signed-manifest-v2 before "
             "syncing desktop resources."},
      {with_key(upper), "Enterprise manifest signing key '" + upper + "' is not trusted by this desktop build."},
      {padded(), "Enterprise manifest payload encoding is invalid."},
      {short_signature(), "Enterprise manifest signature length is invalid."},
      {changed_payload(), "Enterprise artifact manifest signature did not verify."},
      {signer_.envelope_json(expired.dump()), "Artifact manifest has expired."},
      {signer_.envelope_json(large.dump()), "Enterprise artifact 'N' has an invalid archive size."},
      {signer_.envelope_json(no_version.dump()), "File access policy requires the signed version acknowledgement."},
  };
  // All cases run against one program. No manifest is ever accepted, so no case can end early as a
  // rollback or as already current, and each has to fail for its own reason.
  for (const auto& [envelope, error] : cases) {
    fake_.set_manifest(envelope);
    auto refused = sync(program);
    EXPECT_EQ(refused.answer["error"], error) << program.raw();
    EXPECT_TRUE(refused.events.empty());
    auto status = program.ask("get_enterprise_connection");
    EXPECT_EQ(status["value"]["syncStatus"], "stale");
    EXPECT_EQ(status["value"]["lastError"], error);
  }
  program.stop();
  Database db(data_folder(home_));
  // A refusal comes before any generation is recorded, so the table has to be empty after all the
  // cases.
  EXPECT_EQ(db.text("SELECT count(*) FROM enterprise_sync_generations"), "0");
}

TEST_F(SyncHeadless, ARefusedTokenIsReplacedOnceAndTheManifestAskedAgain) {
  Program program(home_, env());
  connect(program);
  fake_.set_manifest(signer_.envelope_json(manifest(7).dump()));
  // The scripted 401 answers the first manifest request only; the second one gets the signed
  // envelope set above.
  fake_.script("artifacts/manifest", ScriptedResponse::json(401, R"({"message":"Invalid artifact bearer token"})"));
  // The token has to be read before the sync, because the fake's access_token() returns the
  // replacement afterwards.
  const std::string first_token = fake_.access_token();
  auto synced = sync(program);
  EXPECT_EQ(synced.answer["value"]["status"], "synced") << program.raw();
  EXPECT_EQ(fake_.requests_to("enterprise/token").size(), 1u);
  const auto manifests = fake_.requests_to("artifacts/manifest");
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0].header("authorization"), "Bearer " + first_token);
  EXPECT_EQ(manifests[1].header("authorization"), "Bearer " + fake_.access_token());
  // If the token had not changed, both header checks above would pass without proving that a new
  // one was used.
  EXPECT_NE(first_token, fake_.access_token());
  program.stop();
}

TEST_F(SyncHeadless, AFailedStagingFailsItsGenerationAndTheNextSyncApplies) {
  Program program(home_, env());
  connect(program);
  fake_.set_manifest(signer_.envelope_json(manifest(7).dump()));
  const fs::path staging = data_folder(home_) / "files" / "enterprise" / "staging";
  // Only the parent is created, so that the next line can put a plain file where the staging
  // folder belongs. Creating a generation's folder below it then fails with "Not a directory".
  fs::create_directories(staging.parent_path());
  std::ofstream(staging) << "not a folder";

  auto failed = sync(program);
  EXPECT_THAT(failed.answer["error"].get<std::string>(),
              ::testing::MatchesRegex("Failed to create enterprise staging directory '.*': Not a directory"))
      << program.raw();
  // The generation failed rather than staying in "staging": the same
  // manifest applies at once, without a restart.
  EXPECT_EQ(testing::sqlite_text(home_, "SELECT status || '|' || error FROM enterprise_sync_generations"),
            "failed|" + failed.answer["error"].get<std::string>());
  // With the blocking file gone, the staging folder can be created. The envelope is still the
  // same, so a success here shows that the failed attempt did not count as an accepted manifest.
  fs::remove(staging);
  auto applied = sync(program);
  EXPECT_EQ(applied.answer["value"]["status"], "synced") << program.raw();
  program.stop();
  Database db(data_folder(home_));
  // Joining text with NULL gives NULL in SQL, so COALESCE is needed to see "current/" when no
  // error is stored.
  EXPECT_EQ(db.text("SELECT status || '/' || COALESCE(error, '') FROM enterprise_sync_generations"), "current/");
}

TEST_F(SyncHeadless, NotConnectedStillStartsTheEnabledServers) {
  Program program(home_, env());
  // The server's PATH points to the folder of the fake program, which is how the bare command name
  // "fake-mcp-stdio" is found.
  const json variables = json::array({{{"name", "PATH"}, {"value", MORVANE_FAKE_MCP_DIR}, {"secret", false}},
                                      {{"name", "FAKE_MODE"}, {"value", "pages"}, {"secret", false}}});
  auto saved = program.ask("save_mcp_server", {{"config",
                                                {{"name", "local"},
                                                 {"transport", "stdio"},
                                                 {"stdioLaunchMode", "command"},
                                                 {"command", "fake-mcp-stdio"},
                                                 {"variables", variables},
                                                 {"enabled", true}}}});
  ASSERT_EQ(saved["ok"], true) << program.raw();
  // Saving an enabled server does not start it. This check makes sure that the sync below is what
  // brings it to "running".
  EXPECT_EQ(program.ask("list_mcp_runtime_statuses")["value"][0]["state"], "stopped");
  auto result = sync(program);
  EXPECT_EQ(result.answer["value"]["status"], "not_connected") << program.raw();
  const auto statuses = program.ask("list_mcp_runtime_statuses")["value"];
  ASSERT_EQ(statuses.size(), 1u) << statuses;
  EXPECT_EQ(statuses[0]["serverId"], saved["value"]["id"]);
  EXPECT_EQ(statuses[0]["state"], "running");
  // The server was started locally, without a single request to the enterprise service.
  EXPECT_TRUE(fake_.requests().empty());
  program.stop();
}

TEST_F(SyncHeadless, TheStartOfTheServicesSyncsOnce) {
  Program program(home_, env());
  connect(program);
  fake_.set_manifest(signer_.envelope_json(manifest(7, json::array({folder_policy()})).dump()));
  // The checks that follow do not wait, so the sync has to be finished by the time this command
  // answers.
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  EXPECT_EQ(fake_.requests_to("artifacts/manifest").size(), 1u);
  EXPECT_EQ(program.ask("get_enterprise_connection")["value"]["syncStatus"], "synced");
  EXPECT_THAT(program.ask("get_settings").dump(), ::testing::HasSubstr("/srv/shared"));
  // A second start is no start: nothing more is asked.
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  EXPECT_EQ(fake_.requests_to("artifacts/manifest").size(), 1u);
  program.stop();
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT manifest_id || ':' || status FROM enterprise_sync_generations"),
            std::string(kKey) + ":current");
}

TEST_F(SyncHeadless, QuittingEndsAStartUpSyncTheServiceHolds) {
  Program program(home_, env());
  connect(program);
  // The held answer keeps the manifest exchange open until release_held() is called.
  fake_.script("artifacts/manifest", ScriptedResponse::json(200, "{}").held());
  // send() is used instead of ask(), since the start cannot answer while its sync waits for the
  // service.
  program.send("start_application_services");
  // Waits up to 500 times 20 ms, about 10 s, for the request to arrive. Stopping earlier could end
  // the program before its sync began, and the test would prove nothing.
  for (int i = 0; i < 500 && fake_.requests_to("artifacts/manifest").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(fake_.requests_to("artifacts/manifest").size(), 1u);
  // The program ends well before the 30 s the exchange may take on its own.
  program.stop();
  // The answer is released only after stop() has returned, so it cannot be what let the program
  // end.
  fake_.release_held();
}

}  // namespace
}  // namespace morvane::enterprise::sync_headless_test

/*
 * Checks the settings load and the section saves against a real database and an in-memory
 * credential store. Each section has its own revision: a save sends the one it expects, 0 at
 * first, and moves it up by one, so the numbers in a test follow from the saves before it.
 * Endpoint rows live in the database, while key text lives in the credential store and is found
 * through a row in `secret_refs`. The two can fail separately, which several tests provoke. Some
 * rows are inserted by SQL to get past the checks of a save.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "secrets/secret_ref_storage.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_load.hpp"
#include "settings/detail/settings_load_async.hpp"
#include "utils/async/runtime.hpp"
#include "settings/settings_save.hpp"
#include "settings/detail/settings_storage.hpp"
#include "settings_fixture.hpp"
#include "utils/json/codec.hpp"

namespace morvane::settings {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::MemoryCredentialStore;
using testing::SettingsTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaves `api_key` absent, which a save takes as keeping the stored key. Without an id the save
// makes up a new one.
model::ModelEndpointUpsert upsert(std::optional<std::string> id, std::string name) {
  model::ModelEndpointUpsert e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.provider = "openai";
  e.model = "gpt-test";
  return e;
}

// The pointer leads into `list`, so it is good only while that list lives unchanged; it is null
// when no name matches.
const ModelEndpointRecord* find_endpoint(const std::vector<ModelEndpointRecord>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

class SettingsSaveTest : public SettingsTest {
 protected:
  // `expected` is the revision the caller believes is stored; a mismatch refuses the save.
  std::expected<ModelSettingsSectionResult, std::string> save_models(std::uint64_t expected,
                                                                     std::vector<model::ModelEndpointUpsert> endpoints,
                                                                     std::optional<std::string> active = {}) {
    return save_model_settings_section(repo(), ModelSettingsSectionUpsert{expected, std::move(active), std::move(endpoints)});
  }
  // Looks up the reference id in the database, then the credential under that id. An empty result
  // may mean that either is missing, so it doesn't show by itself that the row is gone.
  std::optional<std::string> stored_key(const std::string& endpoint_id) {
    auto id = db::db_read(db(), "test.key", "test", [endpoint_id](db::Transaction& tx) {
      return secrets::find_secret_ref_id(tx, endpoint_api_key_ref(endpoint_id));
    });
    EXPECT_TRUE(id.has_value()) << id.error();
    if (!id || !*id) return std::nullopt;
    return credentials().peek(**id);
  }
};

TEST_F(SettingsSaveTest, LoadFillsKeysFromTheCredentialStoreAndNeverWritesThem) {
  // Four endpoints for four key states: a good key, no key row at all, a row whose credential is
  // blank, and a row whose credential is gone. The last two are first stored properly so that the
  // row exists, then spoiled in the credential store alone.
  auto saved = save_models(0, {upsert("ep-spaced", "Spaced"), upsert("ep-none", "None"), upsert("ep-blank", "Blank"),
                               upsert("ep-erased", "Erased")});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(secrets::secret_upsert(repo().secrets, endpoint_api_key_ref("ep-spaced"), "  sk-secret-1  "));
  ASSERT_TRUE(secrets::secret_upsert(repo().secrets, endpoint_api_key_ref("ep-blank"), "x"));
  ASSERT_TRUE(secrets::secret_upsert(repo().secrets, endpoint_api_key_ref("ep-erased"), "sk-gone"));
  auto blank_id = text("SELECT id FROM secret_refs WHERE owner_id = 'ep-blank'");
  credentials().put(blank_id, " \t ");
  credentials().erase(text("SELECT id FROM secret_refs WHERE owner_id = 'ep-erased'"));

  // The inner ORDER BY fixes the order of the joined text, and `-` stands for a null stamp.
  // `ep-none` has no row and so doesn't show.
  const std::string stamps_sql =
      "SELECT group_concat(owner_id || '=' || IFNULL(last_used_at, '-'), ' ') FROM "
      "(SELECT * FROM secret_refs ORDER BY owner_id)";
  // Unstamped, the load names the one key it read for the caller's stamp.
  auto unstamped = load_settings_unstamped(repo());
  ASSERT_TRUE(unstamped) << unstamped.error();
  // Blank and erased credentials count as no key, so only `ep-spaced` is named, and its row stays
  // unstamped.
  EXPECT_EQ(unstamped->key_refs, std::vector<std::string>{text("SELECT id FROM secret_refs WHERE owner_id = 'ep-spaced'")});
  EXPECT_EQ(text(stamps_sql), "ep-blank=- ep-erased=- ep-spaced=-");

  auto loaded = load_settings(repo());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->model_endpoints, unstamped->snapshot.model_endpoints);
  // `load_settings` does stamp, and again only the key that was really used.
  EXPECT_THAT(text(stamps_sql), ::testing::MatchesRegex("ep-blank=- ep-erased=- ep-spaced=[0-9].*"));
  struct Case {
    const char* name;
    std::optional<std::string> key;
  };
  // Loading doesn't trim: the spaces around the key come back as stored. `api_key_configured`
  // follows the key found, not the existence of a row.
  for (const Case& c : {Case{"Spaced", std::string("  sk-secret-1  ")}, Case{"None", std::nullopt},
                        Case{"Blank", std::nullopt}, Case{"Erased", std::nullopt}}) {
    const auto* endpoint = find_endpoint(loaded->model_endpoints, c.name);
    ASSERT_NE(endpoint, nullptr) << c.name;
    EXPECT_EQ(endpoint->api_key, c.key) << c.name;
    EXPECT_EQ(endpoint->api_key_configured, c.key.has_value()) << c.name;
  }
  EXPECT_FALSE(text("SELECT COALESCE(last_used_at, '') FROM secret_refs WHERE owner_id = 'ep-spaced'").empty());

  {
    async::Runtime runtime(async::RuntimeOptions{1, 2});
    // Two layers of result: the outer one carries a failure of the runtime, the inner one a
    // failure of the load. The runtime is stopped before the checks, since a failed ASSERT leaves
    // the test at once.
    auto awaited = runtime.block_on(load_settings_async(repo(), runtime));
    runtime.stop();
    ASSERT_TRUE(awaited.has_value()) << awaited.error().text();
    ASSERT_TRUE(awaited->has_value()) << awaited->error();
    ASSERT_EQ((*awaited)->model_endpoints.size(), loaded->model_endpoints.size());
    for (std::size_t i = 0; i < loaded->model_endpoints.size(); ++i) {
      EXPECT_EQ((*awaited)->model_endpoints[i].id, loaded->model_endpoints[i].id);
      EXPECT_EQ((*awaited)->model_endpoints[i].api_key, loaded->model_endpoints[i].api_key);
    }
  }

  auto written = json::to_json_string(*loaded);
  ASSERT_TRUE(written);
  EXPECT_THAT(*written, ::testing::Not(HasSubstr("sk-secret-1")));
  // The closing quote matters: `apiKey"` finds a key field but not `apiKeyConfigured`.
  EXPECT_THAT(*written, ::testing::Not(HasSubstr("apiKey\"")));
  EXPECT_THAT(*written, HasSubstr("\"locked\":false,\"apiKeyConfigured\":true,\"createdAt\""));
  EXPECT_THAT(*written, HasSubstr("\"configJson\":\"{}\""));

  // A store that can't be read fails the whole load, whereas a credential that is merely gone
  // leaves just its endpoint without a key.
  credentials().fail(MemoryCredentialStore::Call::read,
                     CredentialError{CredentialErrorKind::no_access, "Couldn't access platform secure storage: down"});
  auto failed = load_settings(repo());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("Couldn't access platform secure storage: down"));
}

TEST_F(SettingsSaveTest, ModelsSaveKeepsKeysInStep) {
  auto e = upsert(std::nullopt, "Fresh");
  // Unlike `secret_upsert` called directly, a models save trims the key, so this is stored as
  // `sk-new`.
  e.api_key = std::optional<std::string>("  sk-new  ");
  auto first = save_models(0, {e, upsert("ep-keep", "Keep")});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->revision, 1u);
  const auto* fresh = find_endpoint(first->model_endpoints, "Fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_THAT(fresh->id, StartsWith("model-endpoint-"));
  EXPECT_TRUE(fresh->api_key_configured);
  EXPECT_EQ(stored_key(fresh->id), std::optional<std::string>("sk-new"));
  // The generated id is sent back in later saves so that they address this same endpoint.
  const std::string fresh_id = fresh->id;

  auto keep = upsert("ep-keep", "Keep");
  keep.api_key = std::optional<std::string>("sk-keep");
  ASSERT_TRUE(save_models(1, {upsert(fresh_id, "Fresh"), keep}));

  struct Step {
    const char* name;
    std::optional<std::optional<std::string>> key;
    bool configured;
  };
  // Two saves have gone through, so the section stands at 2. The three steps send 2, 3 and 4 and
  // leave it at 5.
  std::uint64_t revision = 2;
  // The outer optional says whether a key was sent, the inner one what it was. Blank text is
  // treated like an absent key; an explicit null deletes.
  for (const Step& step : {Step{"absent keeps", std::nullopt, true},
                           Step{"blank keeps", std::optional<std::string>("   "), true},
                           Step{"null deletes", std::optional<std::string>(), false}}) {
    auto k = upsert("ep-keep", "Keep");
    k.api_key = step.key;
    auto saved = save_models(revision++, {upsert(fresh_id, "Fresh"), k});
    ASSERT_TRUE(saved) << step.name << ": " << saved.error();
    EXPECT_EQ(find_endpoint(saved->model_endpoints, "Keep")->api_key_configured, step.configured) << step.name;
  }

  // This list lacks the Fresh endpoint, so going through would drop it and its key. The conflict
  // has to be found before a key is touched.
  auto stale = save_models(1, {upsert("ep-keep", "Keep")});
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error(), StartsWith("revision.conflict|Settings section 'models' revision conflict: expected 1, actual 5."));
  EXPECT_EQ(stored_key(fresh_id), std::optional<std::string>("sk-new"));

  // Leaving an endpoint out of the list removes it along with its key. Keep lost its key in the
  // last step, so the credential store ends up empty.
  auto dropped = save_models(5, {upsert("ep-keep", "Keep")});
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->model_endpoints.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secret_refs WHERE owner_id = '" + fresh_id + "'"), 0);
  EXPECT_EQ(credentials().size(), 0u);
}

TEST_F(SettingsSaveTest, RefusedKeyLeavesTheSectionSaved) {
  // The section is committed even when the key write is refused, so the call reports an error
  // although the revision has moved from 0 to 1. A caller who retries with 0 gets a conflict and
  // needs the new revision.
  credentials().fail(MemoryCredentialStore::Call::write,
                     CredentialError{CredentialErrorKind::failure, "Platform secure storage failure: refused"});
  auto e = upsert("ep-a", "A");
  e.api_key = std::optional<std::string>("sk");
  auto saved = save_models(0, {e});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Failed to store secret 'default': "));
  EXPECT_EQ(count("SELECT revision FROM settings_sections WHERE section = 'models'"), 1);
  credentials().clear_failures();
  auto again = save_models(0, {e});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), StartsWith("revision.conflict|"));
}

TEST_F(SettingsSaveTest, OrphanedSecretsOfRemovedEndpointsAreSweptOnTheNextModelsSave) {
  auto a = upsert("ep-a", "A");
  a.api_key = std::optional<std::string>("sk-a");
  auto b = upsert("ep-b", "B");
  b.api_key = std::optional<std::string>("sk-b");
  ASSERT_TRUE(save_models(0, {a, b}));
  // One key row belongs to an endpoint that no save here has listed, the other to a different
  // owner type that a models save must leave alone.
  ASSERT_TRUE(secrets::secret_upsert(repo().secrets,
                                     secrets::SecretKey{"model_endpoint", "ep-long-gone", "api_key", std::nullopt, "default"},
                                     "sk-old"));
  ASSERT_TRUE(secrets::secret_upsert(repo().secrets,
                                     secrets::SecretKey{"mcp_server", "not-an-endpoint", "token", std::nullopt, "default"},
                                     "tok"));

  credentials().fail(MemoryCredentialStore::Call::remove,
                     CredentialError{CredentialErrorKind::failure, "Platform secure storage failure: busy"});
  // Endpoint B is gone from its table and the revision is now 2, but its key row stays because the
  // credential couldn't be removed. That row still names the leftover for the next save.
  auto failed = save_models(1, {upsert("ep-a", "A")});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("Failed to delete secret '"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_endpoints WHERE id = 'ep-b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secret_refs WHERE owner_id = 'ep-b'"), 1);
  credentials().clear_failures();

  // This save names neither B nor the older orphan, and still both are swept. What stays is `sk-a`
  // and the `mcp_server` token, hence 2 credentials.
  auto next = save_models(2, {upsert("ep-a", "A")});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM secret_refs WHERE owner_type = 'model_endpoint' AND owner_id <> 'ep-a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secret_refs WHERE owner_type = 'mcp_server'"), 1);
  EXPECT_TRUE(find_endpoint(next->model_endpoints, "A")->api_key_configured);
  EXPECT_EQ(credentials().size(), 2u);
}

TEST_F(SettingsSaveTest, ToolPolicySaveIsNormalisedAndChecksStoredEndpointConfigs) {
  ToolPolicySettingsRecord policy;
  // After trimming, ` a` equals `a` and is dropped, while the order of the rest stays. A context
  // size of 0 becomes the default 128000.
  policy.load_from_start_ids = {"a", " a", "b"};
  policy.model_budget.context_tokens = 0;
  auto saved = save_tool_policy_section(repo(), ToolPolicySectionUpsert{0, policy});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->tool_policy.load_from_start_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(saved->tool_policy.model_budget.context_tokens, 128000u);

  auto e = upsert("ep-a", "Budgeted");
  e.config_json = R"({"maxMediaItems": 0})";
  auto refused = save_models(0, {e});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Model endpoint 'Budgeted': input.invalid: "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_endpoints"), 0);

  // Put in by SQL, so no save has checked its config. The tool policy save checks the stored
  // configs and refuses; the document tools save goes through all the same.
  exec("INSERT INTO model_endpoints (id, name, provider, model, base_url, config_json, created_at, updated_at) VALUES "
       "('ep-bad', 'Stored', 'openai', 'm', 'https://x.invalid', '{\"maxMediaItems\": 500}', 't', 't')");
  auto policy_refused = save_tool_policy_section(repo(), ToolPolicySectionUpsert{1, policy});
  ASSERT_FALSE(policy_refused);
  EXPECT_THAT(policy_refused.error(), StartsWith("Model endpoint 'Stored': "));
  auto tools = save_document_tools_section(repo(), DocumentToolsSectionUpsert{0, default_document_tool_settings()});
  EXPECT_TRUE(tools) << tools.error();
}

TEST_F(SettingsSaveTest, StoredGrantsAreValidatedAgainOnEverySave) {
  const auto kept = make_folder("kept");
  const auto gone = make_folder("gone");
  FileAccessSectionUpsert grants{0, {}};
  // A trailing slash on the path and ` FOLDER ` with spaces and capitals are both accepted.
  grants.file_access_grants.push_back({std::nullopt, kept.string() + "/", std::nullopt, std::string(" FOLDER "), true,
                                       file_access::FileAccessTier::Write});
  grants.file_access_grants.push_back(
      {std::nullopt, gone.string(), std::nullopt, std::nullopt, true, file_access::FileAccessTier::Read});
  auto saved = save_file_access_section(repo(), grants);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->file_access_grants.size(), 2u);
  EXPECT_FALSE(saved->file_access_policy_status.has_value());

  auto tools = default_document_tool_settings();
  // These choices don't survive the save: the result equals the defaults.
  tools.enabled_word_formats = {"docx"};
  tools.require_visual_qa = false;
  auto first_tools = save_document_tools_section(repo(), DocumentToolsSectionUpsert{0, tools});
  ASSERT_TRUE(first_tools) << first_tools.error();
  EXPECT_EQ(first_tools->document_tools, default_document_tool_settings());

  std::filesystem::remove(gone);
  // The tools save sends the right revision and no grants, so the refusal comes from the stored
  // grant whose folder was removed. Failed saves don't move the revision, which is why 1 is sent
  // again until one succeeds.
  auto missing = save_document_tools_section(repo(), DocumentToolsSectionUpsert{1, tools});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("File access path '" + gone.string() + "' could not be resolved: "));

  { std::ofstream(gone) << "now a file"; }
  // The path resolves again, but to a file, so it now fails the folder check instead of the
  // lookup.
  auto not_folder = save_document_tools_section(repo(), DocumentToolsSectionUpsert{1, tools});
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "File access folder '" + gone.string() + "' must be an existing folder.");

  // No id is sent; the stored grant for this path keeps its id, though the tier goes from Write to
  // Read.
  FileAccessSectionUpsert only_kept{1, {FileAccessGrantUpsert{std::nullopt, kept.string(), std::nullopt, std::nullopt,
                                                             true, file_access::FileAccessTier::Read}}};
  auto dropped = save_file_access_section(repo(), only_kept);
  ASSERT_TRUE(dropped) << dropped.error();
  ASSERT_EQ(dropped->file_access_grants.size(), 1u);
  // Grants list by display path: "gone" before "kept".
  EXPECT_EQ(dropped->file_access_grants[0].id, saved->file_access_grants[1].id);
  EXPECT_EQ(dropped->file_access_grants[0].display_path, kept.string());
  auto after = save_document_tools_section(repo(), DocumentToolsSectionUpsert{1, tools});
  EXPECT_TRUE(after) << after.error();
}

// A stored endpoint from before the base URL check fails every save with a
// text that names it, until a models save mends it.
TEST_F(SettingsSaveTest, StoredEndpointWithAnUnsafeBaseUrlIsNamedOnEverySave) {
  // Goes through before the bad row exists, so the refusal of the next grants save comes from that
  // row.
  ASSERT_TRUE(save_file_access_section(repo(), FileAccessSectionUpsert{0, {}}));
  exec("INSERT INTO model_endpoints (id, name, provider, model, base_url, config_json, created_at, updated_at) VALUES "
       "('ep-file', 'Old', 'openai', 'm', 'file:///etc/passwd', '{}', 't', 't')");
  const std::string named = "Model endpoint 'Old' base URL must be an http or https URL.";
  auto tools = save_document_tools_section(repo(), DocumentToolsSectionUpsert{0, default_document_tool_settings()});
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), named);
  auto grants = save_file_access_section(repo(), FileAccessSectionUpsert{1, {}});
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error(), named);
  auto policy = save_tool_policy_section(repo(), ToolPolicySectionUpsert{0, ToolPolicySettingsRecord{}});
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), named);

  // The same id makes this save replace the bad row. That row came in by SQL, so the models
  // section is still at 0.
  auto mended = upsert("ep-file", "Old");
  mended.base_url = "https://api.example.test/v1";
  auto models = save_models(0, {mended});
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(text("SELECT base_url FROM model_endpoints WHERE id = 'ep-file'"), "https://api.example.test/v1");
  auto after = save_document_tools_section(repo(), DocumentToolsSectionUpsert{0, default_document_tool_settings()});
  EXPECT_TRUE(after) << after.error();
}

TEST_F(SettingsSaveTest, EveryGrantOfASaveIsStoredAsSentWhicheverIdOrPathItMovesTo) {
  using file_access::FileAccessTier;
  const auto a = make_folder("a");
  const auto b = make_folder("b");
  const auto c = make_folder("c");
  auto grant = [](std::string id, const std::filesystem::path& path, FileAccessTier tier) {
    return FileAccessGrantUpsert{std::move(id), path.string(), std::nullopt, std::nullopt, true, tier};
  };
  // Only the fields the steps compare; the defaulted `==` lets whole lists be checked at once.
  struct Stored {
    std::string id;
    std::string display_path;
    FileAccessTier tier;
    bool operator==(const Stored&) const = default;
  };
  auto listed = [](const FileAccessSectionResult& result) {
    std::vector<Stored> out;
    for (const auto& record : result.file_access_grants) out.push_back({record.id, record.display_path, record.tier});
    return out;
  };
  struct Step {
    const char* what;
    std::vector<FileAccessGrantUpsert> grants;
    std::vector<Stored> expected;
  };
  // Each step starts from the rows the one before left. In the last, `g2` holds b and moves to c
  // while the new `g3` takes over b. Expected lists are in display path order, so `g3` on b comes
  // before `g2` on c.
  const Step steps[] = {
      {"first grant", {grant("g1", a, FileAccessTier::Read)}, {{"g1", a.string(), FileAccessTier::Read}}},
      {"same id, new path", {grant("g1", b, FileAccessTier::Write)}, {{"g1", b.string(), FileAccessTier::Write}}},
      {"new id, stored path", {grant("g2", b, FileAccessTier::Read)}, {{"g2", b.string(), FileAccessTier::Read}}},
      {"paths swap owners",
       {grant("g2", c, FileAccessTier::Write), grant("g3", b, FileAccessTier::Delete)},
       {{"g3", b.string(), FileAccessTier::Delete}, {"g2", c.string(), FileAccessTier::Write}}},
  };
  std::uint64_t revision = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto saved = save_file_access_section(repo(), FileAccessSectionUpsert{revision, step.grants});
    ASSERT_TRUE(saved) << saved.error();
    revision = saved->revision;
    EXPECT_EQ(listed(*saved), step.expected);
    // Counts the rows directly, so a grant left over from an earlier step can't go unseen.
    EXPECT_EQ(count("SELECT count(*) FROM file_access_grants"), static_cast<std::int64_t>(step.expected.size()));
  }

  // One id twice would keep only the second grant: refused, nothing changes.
  auto twice = save_file_access_section(
      repo(), FileAccessSectionUpsert{revision, {grant("g4", a, FileAccessTier::Read), grant("g4", c, FileAccessTier::Read)}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "File access grant id 'g4' is duplicated in the save payload");
  EXPECT_EQ(count("SELECT count(*) FROM file_access_grants WHERE id IN ('g2', 'g3')"), 2);
}

}  // namespace
}  // namespace morvane::settings

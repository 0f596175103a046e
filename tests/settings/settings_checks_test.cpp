#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/service_endpoints.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/detail/settings_checks.hpp"

namespace morvane::settings {
namespace {

using model::ModelBudget;
using model::ModelEndpointUpsert;

constexpr std::uint64_t kContext = 128000;

struct BudgetCase {
  const char* name;
  ModelBudget budget;
  bool ok;
};

TEST(SettingsChecks, ModelBudgetRule) {
  const std::vector<BudgetCase> cases = {
      {"zero context becomes default", {0, 8000, 5, 8000}, true},
      {"context below minimum", {4095, 100, 0, 1}, false},
      {"context above maximum", {10000001, 8000, 5, 8000}, false},
      {"no output", {kContext, 0, 5, 8000}, false},
      {"safety above half", {kContext, 8000, 51, 8000}, false},
      {"no memory", {kContext, 8000, 5, 0}, false},
      {"memory just below usable", {12000, 8000, 5, 3399}, true},
      {"memory equal to usable", {12000, 8000, 5, 3400}, false},
      {"usable below 2048", {10047, 8000, 0, 1}, false},
      {"usable exactly 2048", {10048, 8000, 0, 1}, true},
      {"output larger than context", {8000, 9000, 0, 1}, false},
  };
  for (const auto& c : cases) {
    ModelBudget budget = c.budget;
    auto result = check_model_budget(budget);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), model::budget_room_error) << c.name;
    }
  }
  ModelBudget zero{0, 8000, 5, 8000};
  ASSERT_TRUE(check_model_budget(zero));
  EXPECT_EQ(zero.context_tokens, kContext);
}

ModelEndpointUpsert endpoint(std::string name, std::string provider) {
  ModelEndpointUpsert e;
  e.name = std::move(name);
  e.provider = std::move(provider);
  return e;
}

struct EndpointCase {
  const char* name;
  ModelEndpointUpsert input;
  std::string error;  // empty: passes
};

TEST(SettingsChecks, EndpointNormalisationMessages) {
  auto with = [](ModelEndpointUpsert e, auto change) {
    change(e);
    return e;
  };
  const std::vector<EndpointCase> cases = {
      {"capitalised provider", endpoint("A", "OpenAI"), "Unsupported model provider 'OpenAI'."},
      {"provider trimmed in message", endpoint("A", " cohere "), "Unsupported model provider 'cohere'."},
      {"protocol mismatch",
       with(endpoint("A", "gemini"), [](auto& e) { e.protocol = "openai_responses"; }),
       "Model provider 'gemini' requires protocol 'gemini_generate_content', but 'openai_responses' was provided."},
      {"config lone brace", with(endpoint("A", "openai"), [](auto& e) { e.config_json = "{"; }),
       "Model endpoint config_json must be valid JSON: "},
      {"config array", with(endpoint("A", "openai"), [](auto& e) { e.config_json = "[1]"; }), ""},
      {"config number", with(endpoint("A", "openai"), [](auto& e) { e.config_json = " 7 "; }), ""},
      {"blank name", endpoint("  ", "openai"), "Model endpoint name is required."},
  };
  for (const auto& c : cases) {
    auto result = normalize_model_endpoint(c.input, 0);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.name;
      if (c.error.back() == ' ') {
        EXPECT_GT(result.error().size(), c.error.size()) << c.name;
      }
    }
  }
}

// Stored endpoints are checked again on every save, so each text names the
// endpoint; a base URL is never quoted (it may carry a password).
TEST(SettingsChecks, EndpointTextsRefuseControlsAndOtherSchemes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string endpoint_name;
    std::optional<std::string> base_url;
    std::optional<std::string> api_version;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"plain https", "Claude", "https://api.example.test/v1", "2023-06-01", ""},
      {"http on loopback", "Local", "http://127.0.0.1:8080", std::nullopt, ""},
      {"scheme in capitals", "Loud", "HTTPS://api.example.test", std::nullopt, ""},
      {"blanks and line ends around are trimmed", " Claude\n", " https://api.example.test\r\n", "v1\n", ""},
      {"NUL in the name", "Clau\0de"s, std::nullopt, std::nullopt,
       "Model endpoint 'Clau\\u0000de' has a control character in its name."},
      {"line feed in the name", "Clau\nde", std::nullopt, std::nullopt,
       "Model endpoint 'Clau\\u000Ade' has a control character in its name."},
      {"C1 control in the name", "Clau\xC2\x9b" "de", std::nullopt, std::nullopt,
       "Model endpoint 'Clau\\u009Bde' has a control character in its name."},
      {"header injection in the base URL", "Claude", "https://api.example.test/\r\nX-Evil: 1", std::nullopt,
       "Model endpoint 'Claude' has a control character in its base URL."},
      {"NUL in the base URL", "Claude", "https://api.example.test\0.evil"s, std::nullopt,
       "Model endpoint 'Claude' has a control character in its base URL."},
      {"file URL", "Claude", "file:///etc/passwd", std::nullopt,
       "Model endpoint 'Claude' base URL must be an http or https URL."},
      {"ftp URL", "Claude", "ftp://files.example.test/", std::nullopt,
       "Model endpoint 'Claude' base URL must be an http or https URL."},
      {"no scheme", "Claude", "api.example.test/v1", std::nullopt,
       "Model endpoint 'Claude' base URL must be an http or https URL."},
      {"not a URL", "Claude", "https://", std::nullopt,
       "Model endpoint 'Claude' base URL must be an http or https URL."},
      {"user and password", "Claude", "https://me:secret@api.example.test", std::nullopt,
       "Model endpoint 'Claude' base URL must not carry a user name or password."},
      {"user only", "Claude", "http://me@127.0.0.1:8080", std::nullopt,
       "Model endpoint 'Claude' base URL must not carry a user name or password."},
      {"CR in the API version", "Claude", std::nullopt, "2023-06-01\r\nX: y",
       "Model endpoint 'Claude' has a control character in its API version."},
      {"DEL in the API version", "Claude", std::nullopt, "v\x7f" "1",
       "Model endpoint 'Claude' has a control character in its API version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = endpoint(c.endpoint_name, "anthropic");
    e.base_url = c.base_url;
    e.api_version = c.api_version;
    auto result = normalize_model_endpoint(e, 0);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(SettingsChecks, EndpointDefaultsAndTrimming) {
  auto blank = normalize_model_endpoint(endpoint(" Mine ", "  "), 3);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->entry.name, "Mine");
  EXPECT_EQ(blank->entry.provider, "openai");
  EXPECT_EQ(blank->entry.protocol, "openai_responses");
  EXPECT_EQ(blank->entry.base_url, std::optional<std::string>(endpoints::service_base_url(endpoints::OutsideService::OpenAi)));
  EXPECT_EQ(blank->entry.auth_kind, "api_key");
  EXPECT_EQ(blank->entry.config_json, "{}");
  EXPECT_EQ(blank->key_change.position, 3u);
  EXPECT_EQ(blank->key_change.change, EndpointKeyChange::Kind::keep);

  auto anthropic = normalize_model_endpoint(endpoint("C", "anthropic"), 0);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->entry.protocol, "anthropic_messages");
  EXPECT_EQ(anthropic->entry.api_version, std::optional<std::string>("2023-06-01"));
  EXPECT_TRUE(anthropic->entry.base_url.has_value());

  auto azure = normalize_model_endpoint(endpoint("Az", "azure_openai"), 0);
  ASSERT_TRUE(azure);
  EXPECT_FALSE(azure->entry.base_url.has_value());
  EXPECT_FALSE(azure->entry.api_version.has_value());

  auto spaced = endpoint("K", "openai");
  spaced.config_json = "  {\"a\": 1}  ";
  spaced.id = "  ep-1 ";
  spaced.api_key = std::optional<std::string>("  sk-key  ");
  auto stored = normalize_model_endpoint(spaced, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entry.config_json, "{\"a\": 1}");
  EXPECT_EQ(stored->entry.id, std::optional<std::string>("ep-1"));
  EXPECT_EQ(stored->key_change.endpoint_id, std::optional<std::string>("ep-1"));
  EXPECT_EQ(stored->key_change.change, EndpointKeyChange::Kind::store);
  EXPECT_EQ(stored->key_change.key, "sk-key");
}

TEST(SettingsChecks, ApiKeyThreeStates) {
  struct Case {
    std::optional<std::optional<std::string>> key;
    EndpointKeyChange::Kind change;
  };
  const std::vector<Case> cases = {
      {std::nullopt, EndpointKeyChange::Kind::keep},
      {std::optional<std::string>(), EndpointKeyChange::Kind::remove},
      {std::optional<std::string>("   "), EndpointKeyChange::Kind::keep},
      {std::optional<std::string>("k"), EndpointKeyChange::Kind::store},
  };
  for (const auto& c : cases) {
    auto e = endpoint("A", "openai");
    e.api_key = c.key;
    auto result = normalize_model_endpoint(e, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->key_change.change, c.change);
  }
}

TEST(SettingsChecks, EndpointAuthMessages) {
  auto entry_of = [](ModelEndpointUpsert e) { return normalize_model_endpoint(e, 0)->entry; };
  auto azure = entry_of(endpoint("Az", "azure_openai"));
  auto needs_model = entry_of(endpoint("Op", "openai"));
  auto complete = entry_of(endpoint("Ok", "openai"));
  complete.model = "m";
  complete.id = "ep-ok";
  auto other_auth = complete;
  other_auth.auth_kind = "oauth";
  auto disabled = complete;
  disabled.enabled = false;

  struct Case {
    const char* name;
    std::vector<ModelEndpointEntry> endpoints;
    std::optional<std::string> active;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"both missing", {azure}, std::nullopt, "Model endpoint 'Az' requires base URL and model."},
      {"model missing", {needs_model}, std::nullopt, "Model endpoint 'Op' requires model."},
      {"auth kind", {other_auth}, std::nullopt, "Model endpoint 'Ok' uses unsupported auth kind 'oauth'."},
      {"active disabled", {disabled}, std::string("ep-ok"), kActiveEndpointInvalid},
      {"active absent", {complete}, std::string("ep-other"), kActiveEndpointInvalid},
      {"fine", {complete}, std::string("ep-ok"), ""},
  };
  for (const auto& c : cases) {
    auto result = check_endpoint_auth(c.endpoints, c.active);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(SettingsChecks, DocumentToolsNormalisation) {
  auto tools = default_document_tool_settings();
  tools.enabled_word_formats = {" .DOCX", "docx", "  ", "..."};
  tools.enabled_spreadsheet_formats = {};
  tools.require_visual_qa = false;
  tools.archives_enabled = false;
  ASSERT_TRUE(normalize_document_tools(tools));
  EXPECT_EQ(tools, [] {
    auto expected = default_document_tool_settings();
    expected.archives_enabled = false;
    return expected;
  }());

  struct Case {
    const char* name;
    std::vector<std::string> presentation;
    std::string quality;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown format quoted normalised", {"..PDF "}, "standard", "Unsupported document format 'pdf'."},
      {"quality capital", {"ppt"}, "High", kRenderQualityInvalid},
      {"quality blank before", {"ppt"}, " high", kRenderQualityInvalid},
      {"high passes", {"PPTX"}, "high", ""},
  };
  for (const auto& c : cases) {
    auto t = default_document_tool_settings();
    t.enabled_presentation_formats = c.presentation;
    t.render_quality = c.quality;
    auto result = normalize_document_tools(t);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(SettingsChecks, IdListsAreTrimmedSortedAndUnique) {
  EXPECT_EQ(normalize_id_list({" b", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalize_id_list({"a", "B"}), (std::vector<std::string>{"B", "a"}));
}

}  // namespace
}  // namespace morvane::settings

/*
 * Exercises the path from stored model endpoint records to request URLs. Helpers build records and
 * wrap them in a settings snapshot; the tests then select the active record, resolve it into a
 * ProviderEndpoint with provider defaults filled in, and derive message, stream and token-count
 * URLs from that. Failures come back as error texts that are compared verbatim, so rewording one
 * breaks a test. Service base URLs come from a table whose origins can be overridden process-wide,
 * which is why the test that overrides one resets it before ending. The snapshot reader is checked
 * separately for its object and array forms.
 */
#include "settings/endpoint/provider_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/detail/endpoint/model_endpoint_urls.hpp"
#include "net/service_endpoints.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"

namespace morvane::model {
namespace {

// Builds a record that resolves without further edits for the OpenAI, Anthropic and Gemini pairs
// used below. The enabled flag, base_url and api_version stay at their defaults, so tests that
// resolve this record also depend on a new record being enabled. The name differs from the id
// ("Endpoint 5" for "5") so that error texts show which of the two they quote.
settings::ModelEndpointRecord endpoint(std::string id, std::string provider, std::string protocol) {
  settings::ModelEndpointRecord record;
  record.id = id;
  record.name = "Endpoint " + id;
  record.provider = std::move(provider);
  record.protocol = std::move(protocol);
  record.model = "m-1";
  record.api_key = "k-1";
  record.auth_kind = "api_key";
  record.config_json = "{}";
  return record;
}

// Leaving out the active id gives a snapshot with no selection, in which case resolution falls
// back to the first enabled record. Tests with a single record rely on that.
settings::SettingsSnapshot snapshot_of(std::vector<settings::ModelEndpointRecord> endpoints,
                                       std::optional<std::string> active = std::nullopt) {
  settings::SettingsSnapshot snapshot;
  snapshot.model_endpoints = std::move(endpoints);
  snapshot.active_model_endpoint_id = std::move(active);
  return snapshot;
}

// Record a is disabled throughout, so b is the first enabled one. Selecting "c" yields c while it
// is enabled; selecting disabled "a", unknown "zz", nothing, or a disabled c falls back to b
// rather than failing.
TEST(ActiveModelEndpoint, SelectedWhenEnabledElseFirstEnabled) {
  auto a = endpoint("a", "openai", "openai_responses");
  auto b = endpoint("b", "openai", "openai_responses");
  auto c = endpoint("c", "openai", "openai_responses");
  a.enabled = false;
  struct Case {
    std::optional<std::string> selected;
    bool c_enabled;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"c", true, "c"}, {"a", true, "b"}, {std::nullopt, true, "b"}, {"zz", true, "b"}, {"c", false, "b"},
  };
  for (const auto& k : cases) {
    auto cc = c;
    cc.enabled = k.c_enabled;
    // Held in a named local because the selection comes back as a raw pointer, which is
    // dereferenced after the call; a temporary snapshot would be gone by then.
    const auto snapshot = snapshot_of({a, b, cc}, k.selected);
    const auto* active = active_model_endpoint(snapshot);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, *k.want);
  }
  // With its sole record disabled, selection gives a null pointer, and resolving the same snapshot
  // turns that into a readable error.
  EXPECT_EQ(active_model_endpoint(snapshot_of({a})), nullptr);
  auto none = resolve_provider_endpoint(snapshot_of({a}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No enabled model endpoint is configured.");
}

TEST(ResolveProviderEndpoint, DefaultsPerProvider) {
  auto openai = resolve_provider_endpoint(snapshot_of({endpoint("o", "openai", "openai_responses")}));
  ASSERT_TRUE(openai) << openai.error();
  EXPECT_EQ(openai->provider, EndpointProvider::OpenAi);
  EXPECT_EQ(openai->protocol, EndpointProtocol::OpenAiResponses);
  EXPECT_EQ(openai->base_url, "https://api.openai.com/v1");
  EXPECT_EQ(model_endpoint_url(*openai), "https://api.openai.com/v1/responses");
  EXPECT_FALSE(openai->api_version);
  EXPECT_TRUE(openai->config.is_object());

  auto anthropic = resolve_provider_endpoint(snapshot_of({endpoint("a", "anthropic", "anthropic_messages")}));
  ASSERT_TRUE(anthropic) << anthropic.error();
  EXPECT_EQ(anthropic->api_version, "2023-06-01");
  EXPECT_EQ(model_endpoint_url(*anthropic), "https://api.anthropic.com/v1/messages");

  auto versioned = endpoint("a", "anthropic", "anthropic_messages");
  // An explicitly empty version is a value of its own and must survive. The 2023-06-01 default
  // applies when the field is unset, not when it is "".
  versioned.api_version = "";
  auto kept = resolve_provider_endpoint(snapshot_of({versioned}));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->api_version, "");

  auto gemini = endpoint("g", "gemini", "gemini_generate_content");
  // The resolved model keeps its outer spaces, while the URL builder trims and form-encodes it: "
  // models x/y " becomes "models+x%2Fy" in the path. The encoded slash keeps the name within one
  // path segment. The blank base URL counts as missing and gets the provider default.
  gemini.model = " models x/y ";
  gemini.base_url = "   ";
  auto resolved = resolve_provider_endpoint(snapshot_of({gemini}));
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->model, " models x/y ");
  EXPECT_EQ(model_endpoint_url(*resolved),
            "https://generativelanguage.googleapis.com/v1beta/models/models+x%2Fy:generateContent");
  EXPECT_EQ(gemini_stream_url(*resolved),
            "https://generativelanguage.googleapis.com/v1beta/models/models+x%2Fy:streamGenerateContent?alt=sse");
}

// Pins the text reported for a record that cannot be resolved. Provider names match
// case-sensitively, so "OpenAI" is refused as an unsupported combination although "openai" works.
// Azure has no default base URL, so leaving it out is an error there, unlike for the other
// providers.
TEST(ResolveProviderEndpoint, FirstFailureInOrder) {
  struct Case {
    settings::ModelEndpointRecord record;
    std::string want;
  };
  auto mismatch = endpoint("1", "anthropic", "openai_responses");
  auto azure = endpoint("2", "azure_openai", "openai_responses");
  auto no_model = endpoint("3", "openai", "openai_responses");
  no_model.model = "   ";
  // Both model and key are missing here, and the expected text names the model, which fixes the
  // order of those two checks.
  no_model.api_key = std::nullopt;
  auto no_key = endpoint("4", "gemini", "gemini_generate_content");
  no_key.api_key = " ";
  auto bad_json = endpoint("5", "openai", "openai_responses");
  // The parser's position is carried into the message: the text is one character long, so the
  // unterminated object is reported at column 2, just past its end. Valid JSON that is not an
  // object, such as "[]", gets a different message without a position.
  bad_json.config_json = "{";
  auto array_config = endpoint("6", "anthropic", "anthropic_messages");
  array_config.config_json = "[]";
  auto upper = endpoint("7", "OpenAI", "openai_responses");
  const std::vector<Case> cases = {
      {mismatch,
       "Model endpoint 'Endpoint 1' uses unsupported provider/protocol combination "
       "'anthropic/openai_responses'."},
      {azure, "Azure OpenAI endpoint 'Endpoint 2' is missing a base URL"},
      {no_model, "OpenAI endpoint 'Endpoint 3' is missing a model"},
      {no_key, "Google Gemini endpoint 'Endpoint 4' is missing an API key"},
      {bad_json, "OpenAI endpoint 'Endpoint 5' has invalid config_json: unterminated object at line 1 column 2"},
      {array_config, "Anthropic endpoint 'Endpoint 6' config_json must be a JSON object."},
      {upper, "Model endpoint 'Endpoint 7' uses unsupported provider/protocol combination 'OpenAI/openai_responses'."},
  };
  for (const auto& c : cases) {
    auto got = resolve_provider_endpoint(snapshot_of({c.record}));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
}

struct UrlCase {
  EndpointProvider provider;
  EndpointProtocol protocol;
  std::string base;
  std::string url;
  std::string count_url;
};

TEST(ModelEndpointUrl, PerProtocolAndProvider) {
  using P = EndpointProvider;
  using R = EndpointProtocol;
  const std::vector<UrlCase> cases = {
      {P::OpenAi, R::OpenAiResponses, "https://h/v1/", "https://h/v1/responses", "https://h/v1/responses/input_tokens"},
      {P::OpenAi, R::OpenAiResponses, " https://h/V1/Responses// ", "https://h/V1/Responses",
       "https://h/V1/Responses/input_tokens"},
      {P::OpenAi, R::OpenAiResponses, "", "/responses", "/responses/input_tokens"},
      {P::AzureOpenAi, R::OpenAiResponses, "https://x.example", "https://x.example/openai/v1/responses",
       "https://x.example/openai/v1/responses/input_tokens"},
      {P::AzureOpenAi, R::OpenAiResponses, "https://x.example/openai/", "https://x.example/openai/v1/responses",
       "https://x.example/openai/v1/responses/input_tokens"},
      {P::AzureOpenAi, R::OpenAiResponses, "https://x.example/OpenAI/v1", "https://x.example/OpenAI/v1/responses",
       "https://x.example/OpenAI/v1/responses/input_tokens"},
      {P::AzureOpenAi, R::OpenAiResponses, "https://x.example/openai/v1/responses",
       "https://x.example/openai/v1/responses", "https://x.example/openai/v1/responses/input_tokens"},
      {P::Anthropic, R::AnthropicMessages, "https://a.example/v1", "https://a.example/v1/messages",
       "https://a.example/v1/messages/count_tokens"},
      {P::Anthropic, R::AnthropicMessages, "https://a.example", "https://a.example/v1/messages",
       "https://a.example/v1/messages/count_tokens"},
      {P::Anthropic, R::AnthropicMessages, "https://a.example/v1/messages///", "https://a.example/v1/messages",
       "https://a.example/v1/messages/count_tokens"},
      {P::Anthropic, R::AnthropicMessages, "", "/v1/messages", "/v1/messages/count_tokens"},
      {P::Gemini, R::GeminiGenerateContent, "https://g.example/v1beta/",
       "https://g.example/v1beta/models/m-1:generateContent", "https://g.example/v1beta/models/m-1:countTokens"},
  };
  for (const auto& c : cases) {
    ProviderEndpoint target;
    target.provider = c.provider;
    target.protocol = c.protocol;
    target.base_url = c.base;
    target.model = "m-1";
    EXPECT_EQ(model_endpoint_url(target), c.url) << c.base;
    EXPECT_EQ(count_tokens_url(target), c.count_url) << c.base;
    // For protocols other than Gemini the stream URL equals the ordinary one. Gemini is left out
    // because its stream URL has a different action and an alt=sse query, checked above.
    if (c.protocol != R::GeminiGenerateContent) {
      EXPECT_EQ(gemini_stream_url(target), c.url) << c.base;
    }
  }
  EXPECT_EQ(anthropic_messages_url("https://a.example/V1/Messages"), "https://a.example/V1/Messages");
  // Form encoding, not plain percent-encoding: a space becomes "+", "~" is escaped, and "*", "-",
  // "." and "_" pass through. Non-ASCII text is escaped byte by byte, so the two UTF-8 bytes of é
  // give "%C3%A9".
  EXPECT_EQ(form_url_encode("a b/c*-._~\xC3\xA9"), "a+b%2Fc*-._%7E%C3%A9");
}

TEST(ServiceEndpoints, PublicTableAndLoopbackOverrides) {
  EXPECT_EQ(endpoints::service_base_url(endpoints::OutsideService::OpenAi), "https://api.openai.com/v1");
  EXPECT_EQ(endpoints::service_base_url(endpoints::OutsideService::Anthropic), "https://api.anthropic.com");
  EXPECT_EQ(endpoints::service_base_url(endpoints::OutsideService::Gemini),
            "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(endpoints::public_service_host(endpoints::OutsideService::Gemini), "generativelanguage.googleapis.com");
  EXPECT_FALSE(provider_default_base_url(EndpointProvider::AzureOpenAi));

  for (std::string_view refused : {"https://evil.example", "http://127.0.0.1.evil.example", "http://127.0.0.1:80/x",
                                   "http://localhost:", "ftp://127.0.0.1"})
    EXPECT_FALSE(endpoints::set_service_origin_for_tests(endpoints::OutsideService::OpenAi, refused)) << refused;
  ASSERT_TRUE(endpoints::set_service_origin_for_tests(endpoints::OutsideService::OpenAi, "http://127.0.0.1:8123"));
  // The override replaces scheme, host and port but keeps the table's path, so "/v1" is still
  // appended. The public host lookup ignores overrides.
  EXPECT_EQ(provider_default_base_url(EndpointProvider::OpenAi), "http://127.0.0.1:8123/v1");
  EXPECT_EQ(endpoints::public_service_host(endpoints::OutsideService::OpenAi), "api.openai.com");
  // The override outlives the call that set it; without this reset, later tests in the same
  // process that expect the public OpenAI URL would fail.
  endpoints::reset_service_origins_for_tests();
  EXPECT_EQ(provider_default_base_url(EndpointProvider::OpenAi), "https://api.openai.com/v1");
}

TEST(ModelEndpointSnapshotReader, RequiredMembersAndArrayForm) {
  // A missing member is noticed when the object closes, so column 66 is the final brace. The
  // optional members absent here, such as model, are not what is reported.
  auto missing = model_endpoint_snapshot_de(R"({"id":"a","name":"b","provider":"c","protocol":"d","authKind":"k"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `configJson` at line 1 column 66");

  auto null_model = model_endpoint_snapshot_de(
      R"({"id":"a","name":"b","provider":"c","protocol":"d","authKind":"k","configJson":"{}","model":null,"x":1})");
  ASSERT_TRUE(null_model) << null_model.error();
  EXPECT_FALSE(null_model->model);

  // The array form is positional, with the model in sixth place. Optional members may be left out
  // of an object but need an explicit null here, so ten elements are refused where eleven are
  // expected.
  auto array = model_endpoint_snapshot_de(R"(["a","b","c","d",null,"m",null,"k","{}",null,null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->model, "m");
  auto short_array = model_endpoint_snapshot_de(R"(["a","b","c","d",null,"m",null,"k","{}",null])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(),
            "invalid length 10, expected struct ModelEndpointSnapshot with 11 elements at line 1 column 45");

  // A repeated key is refused as soon as it is read, before its value: column 14 is the closing
  // quote of the second "id".
  auto twice = model_endpoint_snapshot_de(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `id` at line 1 column 14");
}

}  // namespace
}  // namespace morvane::model

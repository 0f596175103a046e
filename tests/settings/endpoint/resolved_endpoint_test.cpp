/*
 * Checks that resolving an endpoint record gives a config, a budget and an endpoint, each holding
 * a value or an error, and that asking again with the same input gives the earlier result. The
 * config text and the default budget decide whether a result can serve again; the key does not,
 * unless it is blank.
 */
#include "settings/endpoint/resolved_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/provider_endpoint.hpp"

namespace morvane::model {
namespace {

// Everything but the config text is fixed, so two calls with the same text give equal records.
settings::ModelEndpointRecord record(std::string config_json) {
  settings::ModelEndpointRecord out;
  out.id = "endpoint-1";
  out.name = "Main";
  out.provider = "openai";
  out.protocol = "openai_responses";
  out.model = "m";
  out.auth_kind = "api_key";
  out.api_key = "sk-1";
  out.config_json = std::move(config_json);
  return out;
}

// What is kept is what reading the record now would give, and an edited
// record or another default budget is read afresh.
TEST(ResolvedEndpoint, GivesWhatReadingTheRecordNowGives) {
  const ModelBudget standard;
  const auto first = resolved_endpoint(record(R"({"contextBudget":{"contextTokens":50000}})"), standard);
  ASSERT_TRUE(first->config && first->budget && first->endpoint);
  EXPECT_EQ(first->budget->context_tokens, 50000u);
  // The key stays out of what is kept; a blank one still fails.
  EXPECT_NE(first->endpoint->api_key, "sk-1");
  EXPECT_EQ(resolved_endpoint(record(R"({"contextBudget":{"contextTokens":50000}})"), standard), first);

  const auto edited = resolved_endpoint(record(R"({"contextBudget":{"contextTokens":60000}})"), standard);
  ASSERT_TRUE(edited->budget);
  EXPECT_EQ(edited->budget->context_tokens, 60000u);
  auto rekeyed = record(R"({"contextBudget":{"contextTokens":50000}})");
  // Another key that isn't blank still gives `first`, so callers have to take the key from their
  // record, not from the result.
  rekeyed.api_key = "sk-2";
  EXPECT_EQ(resolved_endpoint(rekeyed, standard), first);
  rekeyed.api_key = " ";
  const auto keyless = resolved_endpoint(rekeyed, standard);
  ASSERT_FALSE(keyless->endpoint);
  EXPECT_EQ(keyless->endpoint.error(), resolve_endpoint_record(rekeyed).error());
  // The config sets only the context size, so the output count comes from this default: 4000, not
  // the 8000 of `standard`.
  const ModelBudget other{0, 4000, 5, 8000};
  const auto budget = resolved_endpoint(record(R"({"contextBudget":{"contextTokens":50000}})"), other)->budget;
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->output_tokens, 4000u);
}

TEST(ResolvedEndpoint, AnUnreadableConfigGivesItsErrorEverywhere) {
  // `{` is not complete JSON. Its error must show in all three parts and equal that of a direct
  // parse, so a caller may report whichever part it reads.
  const auto resolved = resolved_endpoint(record("{"), ModelBudget{});
  ASSERT_FALSE(resolved->config);
  ASSERT_FALSE(resolved->budget);
  ASSERT_FALSE(resolved->endpoint);
  EXPECT_EQ(resolved->budget.error(), resolved->config.error());
  EXPECT_EQ(resolved->endpoint.error(), resolved->config.error());
  EXPECT_EQ(parse_model_endpoint_config(ModelBudget{}, "openai", "m", "{").error(), resolved->config.error());
}

}  // namespace
}  // namespace morvane::model

/*
 * Checks how compact_material refuses work before it reaches a model, and in which order. The
 * table gives one reason to refuse per case, apart from the first, which has two to show which
 * wins; the second test pins the wording of the size error.
 */
#include "orchestrator/compaction/compact_material.hpp"

#include <gtest/gtest.h>

#include "journal/turn_support.hpp"

namespace morvane::orchestrator {
namespace {

// The checks made before any model call; none of them counts a call.
TEST(CompactMaterial, RefusesBeforeTheCallWithoutCountingIt) {
  // Both sides of the limits are covered: a target of 8001 is refused and 8000 passes, nine media
  // items are refused and eight pass.
  auto settings = journal::testing::settings_with_endpoint();  // the default budget: 8000 output tokens
  struct Case {
    std::string name;
    std::uint64_t target;
    std::size_t media = 0;
    std::size_t material_bytes = 10;
    bool cancelled = false;
    bool with_settings = true;
    std::string error;
  };
  // The first case is cancelled and also lacks settings; the cancellation error shows that this
  // check comes first.
  const std::vector<Case> cases = {
      {"cancelled_first", 100, 0, 10, true, false, "operation.cancelled: compaction cancelled"},
      {"no_settings", 100, 0, 10, false, false, "Missing model settings"},
      {"zero_target", 0, 0, 10, false, true, std::string(compaction_output_limit_error)},
      {"above_output", 8001, 0, 10, false, true, std::string(compaction_output_limit_error)},
      {"too_many_media", 100, 9, 10, false, true, std::string(compaction_media_error)},
      {"too_large", 100, 0, 400000, false, true, "context.recoverable: compactable source needs "},
      // Passing every check, the missing model service is what stops it.
      {"output_limit_itself", 8000, 8, 10, false, true, "context.recoverable: compaction requires a model service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps the call counter at zero to begin with.
    auto state = std::make_shared<records::RunSessionState>();
    CompactionRun run{async::CancellationToken(), c.with_settings ? settings : nullptr, std::nullopt, state,
                      std::nullopt, {}};
    if (c.cancelled) run.cancellation.cancel();
    CompactionRequest request{std::string(c.material_bytes, 'm'),
                              std::vector<std::string>(c.media, "data:image/png;base64,iVBORw0KGgo="), "why", c.target};
    auto text = compact_material(run, std::move(request));
    ASSERT_FALSE(text.has_value());
    // Compares the start only, since the size error goes on with a token count.
    EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
    EXPECT_EQ(state->context_preparation_calls, 0u);
  }
}

TEST(CompactMaterial, InputLimitOfTheMaterial) {
  auto settings = journal::testing::settings_with_endpoint();
  CompactionRun run{async::CancellationToken(), settings, std::nullopt, nullptr, std::nullopt, {}};
  // The target of 100 is valid, so the size of the material is what gets refused.
  auto text = compact_material(run, {std::string(400000, 'm'), {}, "", 100});
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().ends_with(" input tokens, exceeding 113600; request pagination, filtering, a narrower "
                                     "range, or a larger model window"))
      << text.error();
  // The prefix is added to the cause, which stays readable at the end.
  EXPECT_EQ(compaction_failed_error("HTTP 500"), "context.recoverable: compaction failed: HTTP 500");
}

}  // namespace
}  // namespace morvane::orchestrator

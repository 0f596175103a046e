/*
 * Sends material and its relevance context to the model and returns the compacted text.
 * Cancellation, settings, target size, media count and estimated input size are checked first, so
 * a request that cannot fit costs no completion. The prepared request then goes through counting
 * to completion, and its usage is reported, added to the session total and held against the run's
 * token limit before the text is accepted. The condenser class forwards to the free function, and
 * both count calls in the shared session state.
 */
#include "orchestrator/compaction/compact_material.hpp"

#include <fmt/format.h>

#include "journal/compaction.hpp"
#include "orchestrator/turn/model_errors.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/counted_turn.hpp"
#include "model/service/input_tokens.hpp"
#include "model/service/provider_request.hpp"
#include "utils/saturating.hpp"

namespace morvane::orchestrator {
namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// A reported total wins over the parts. Without one, a missing part counts as zero: input 900 and
// no output gives 900.
std::uint64_t usage_total(const model::ModelUsage& usage) {
  if (usage.total_tokens) return *usage.total_tokens;
  return saturating_add(usage.input_tokens.value_or(0), usage.output_tokens.value_or(0));
}

}  // namespace

std::string compaction_failed_error(std::string_view model_error) {
  return fmt::format("context.recoverable: compaction failed: {}", model_error);
}

std::expected<std::string, std::string> compact_material(CompactionRun& run, CompactionRequest request) {
  if (run.cancellation.is_cancelled()) return std::unexpected(std::string(journal::compaction_cancelled_error));
  if (!run.settings) return std::unexpected(std::string(model::missing_model_settings_error));
  const settings::SettingsSnapshot& settings = *run.settings;
  auto budget = model::resolve_endpoint_model_budget(settings);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // Both ends are allowed: with an output budget of 4096, targets 1 and 4096 pass while 0 and 4097
  // are refused.
  if (request.target_tokens < 1 || request.target_tokens > budget->output_tokens) {
    return std::unexpected(std::string(compaction_output_limit_error));
  }
  auto media_limit = model::check_max_media_items(settings);
  if (!media_limit) return std::unexpected(std::move(media_limit.error()));
  // Too many items refuse the whole request; none are dropped silently, and a count equal to the
  // limit passes.
  if (request.media.size() > *media_limit) return std::unexpected(std::string(compaction_media_error));

  model::ModelTurnRequest prompt;
  prompt.instructions = std::string(compaction_instructions);
  model::TextContent input{model::ModelMessageRole::User,
                           fmt::format("RELEVANCE CONTEXT\n{}\n\nMATERIAL\n{}\n\nTarget: at most {} output tokens.",
                                       request.relevance_context, request.material, request.target_tokens),
                           {}};
  for (std::string& url : request.media) input.media.push_back({std::move(url)});
  prompt.messages.push_back(std::move(input));

  // The body is written once: what is estimated here is what is sent.
  auto prepared = model::prepare_provider_request(settings, prompt, request.target_tokens);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Read before the prepared request is moved into counting below. An estimate equal to the limit
  // still passes.
  const std::uint64_t needed = prepared->estimate.tokens;
  const std::uint64_t limit = model::usable_context_tokens(*budget);
  if (needed > limit) {
    return std::unexpected(fmt::format(fmt::runtime(compaction_input_error), needed, limit));
  }
  if (!run.model_service) return std::unexpected(std::string(journal::compaction_without_model_error));
  // Counted before the model is called, so an attempt that then fails is included in what
  // model_calls() reports.
  if (run.session_state) {
    run.session_state->context_preparation_calls =
        saturating_add(run.session_state->context_preparation_calls, 1);
  }

  model::ModelRunContext counting;
  counting.settings = settings;
  counting.model_service = *run.model_service;
  counting.cancel = run.cancellation;
  // From here on, counting and completion failures are wrapped by compaction_failed_error; the
  // errors above are returned without that wrapping.
  auto counted = model::count_prepared_turn(counting, std::move(*prepared), false);
  if (!counted) return std::unexpected(compaction_failed_error(counted.error()));
  auto turn = model::complete_counted_turn(*run.model_service, *counted, run.cancellation);
  if (!turn) return std::unexpected(compaction_failed_error(turn.error()));
  // Usage is reported before the limit and blank-text checks, so an answer they reject is still
  // accounted for.
  if (run.record_usage) run.record_usage(context_preparation_event, "completed", *turn);
  if (turn->usage && run.session_state) {
    auto& used = run.session_state->total_tokens_used;
    // The total is stored before it is compared, so an overrun stays recorded. With a limit of
    // 1000 and 900 used, a call of 100 passes and one of 101 fails.
    used = saturating_add(used, usage_total(*turn->usage));
    if (run.token_limit && used > *run.token_limit) {
      return std::unexpected(fmt::format(fmt::runtime(turn::token_limit_exceeded_error), used, *run.token_limit));
    }
  }
  if (!turn->text || blank(*turn->text)) return std::unexpected(std::string(compaction_empty_error));
  return std::move(*turn->text);
}

std::expected<std::string, std::string> ModelCompactor::compact_material(const std::string& material,
                                                                         std::vector<std::string> media,
                                                                         const std::string& relevance,
                                                                         std::uint64_t target_tokens) {
  // The namespace qualifier is required: inside the class the bare name finds this member and
  // hides the free function.
  return orchestrator::compact_material(run_, CompactionRequest{material, std::move(media), relevance, target_tokens});
}

std::uint64_t ModelCompactor::model_calls() const {
  return run_.session_state ? run_.session_state->context_preparation_calls : 0;
}

}  // namespace morvane::orchestrator

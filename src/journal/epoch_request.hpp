#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "journal/session_events.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/records/model_turn_request.hpp"

namespace morvane::journal {

// The request of the next model turn from one epoch: the frozen prefix, the
// checkpoint as historical data, the pinned request, then the events.
model::ModelTurnRequest assemble_epoch_request(const JournalSession& session, std::span<const ReplayedEvent> events);

// The checkpoint as the model sees it: its closing tags cannot end the wrapper.
std::string escape_checkpoint(std::string_view checkpoint);

// The token quantities a compaction is measured by.
struct CompactionBudget {
  std::uint64_t available = 0;           // usable input of the context
  std::uint64_t trigger = 0;             // 80 % of it: compaction starts
  std::uint64_t target_ceiling = 0;      // 55 %: the new epoch must fit
  std::uint64_t checkpoint_budget = 0;   // min(27.5 %, memory tokens)
  std::uint64_t checkpoint_allowance = 0;
};
CompactionBudget compaction_budget(const model::ModelBudget& budget);

// ceil(bytes / 3): the plain-text estimate that needs no tokenizer.
std::uint64_t estimated_text_tokens(std::string_view text);

// "media" when the epoch holds more media than the endpoint takes, else
// "budget" once the input reaches the trigger; nothing below both.
std::optional<std::string_view> compaction_start_reason(const model::ModelBudget& budget, std::uint64_t input_tokens,
                                                        std::uint64_t media_items, std::uint64_t max_media_items);

// The diagnostic line written before a compaction starts.
void log_compaction_start(std::string_view session, std::int64_t epoch, std::string_view reason,
                          std::uint64_t input_tokens, std::size_t source_events);

}  // namespace morvane::journal

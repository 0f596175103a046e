#pragma once

// Configuration hashes already worked out in this process. A turn hashes the
// same prefix under the same endpoint twice or more (instructions, then
// admission), and each time the provider body of that prefix was built only
// to drop most of it.

#include <optional>
#include <string>

#include "journal/session_key.hpp"
#include "model/records/model_turn_request.hpp"

namespace morvane::journal {

// The hash kept for these inputs: the run's endpoint record and default
// budget, its mode, preloads, filter and schema, and the prefix, all equal
// with JSON compared type-strictly.
std::optional<std::string> journal_kept_configuration_hash(const JournalRun& run,
                                                           const model::ModelTurnRequest& prefix);

void journal_keep_configuration_hash(const JournalRun& run, const model::ModelTurnRequest& prefix, std::string hash);

}  // namespace morvane::journal

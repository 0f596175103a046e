#pragma once

// Request prefixes already checked and decoded in this process. A turn loads
// its epoch several times; a stored prefix that is byte for byte one met
// before, under the same checksum, is neither hashed nor parsed again.

#include <memory>
#include <optional>
#include <string>

#include "model/records/model_turn_request.hpp"

namespace morvane::journal {

// The decoded prefix of `text` when it was kept with the checksum `hash`
// (any, for a row stored without one); shared, so that a caller that only
// checks the row copies none of its tools.
std::shared_ptr<const model::ModelTurnRequest> journal_kept_prefix(const std::string& text,
                                                                   const std::optional<std::string>& hash);

// Keeps `prefix`, decoded from `text` after its checksum held.
void journal_keep_prefix(const std::string& text, const model::ModelTurnRequest& prefix);

}  // namespace morvane::journal

#pragma once

// The handler of "internal.browser": one command on the process's one
// headless browser. Commands of all runs take turns; each blocks its thread
// for its whole length, launches and waits included.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "utils/async/cancellation_token.hpp"

namespace morvane::web {

// `cancel` (the run's token) ends a wait of the command at once and stops a
// navigation it cuts.
std::expected<nlohmann::json, std::string> run_browser_command(const nlohmann::json& arguments,
                                                               const async::CancellationToken* cancel = nullptr);

}  // namespace morvane::web

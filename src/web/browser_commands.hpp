#pragma once

// The handler of "internal.browser": one command on the process's one
// headless browser. Commands of all runs take turns; each blocks its thread
// for its whole length, launches and waits included.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane::web {

std::expected<nlohmann::json, std::string> run_browser_command(const nlohmann::json& arguments);

}  // namespace morvane::web

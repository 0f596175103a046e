#pragma once

// Turns a browser tab into compact JSON for the model: the snapshot of its
// interactive elements (with refs written into the page), windows of its
// text, and the one result shape of every browser command.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/devtools_tab.hpp"
#include "web/browser_state.hpp"
#include "web/browser_tool_definition.hpp"

namespace morvane::web {

std::string browser_snapshot_script(const BrowserOutputOptions& options);
std::string browser_read_script(const nlohmann::json& arguments, const BrowserOutputOptions& options);

// Runs a script whose value is a JSON text; `label` is "snapshot" or "read".
std::expected<nlohmann::json, std::string> evaluate_browser_json(platform::DevToolsTab& tab,
                                                                 const std::string& script, std::string_view label);

// Three attempts each, 300 ms apart; the pruned page JSON.
std::expected<nlohmann::json, std::string> browser_snapshot(platform::DevToolsTab& tab,
                                                            const BrowserOutputOptions& options);
std::expected<nlohmann::json, std::string> browser_read(platform::DevToolsTab& tab, const nlohmann::json& arguments,
                                                        const BrowserOutputOptions& options);

nlohmann::json read_browser_page(std::string_view command, std::string_view tab_id,
                                 const std::optional<nlohmann::json>& snapshot,
                                 const std::optional<nlohmann::json>& read, const BrowserState& state,
                                 const BrowserOutputOptions& options);

nlohmann::json browser_result_json(std::string_view command, std::string text, nlohmann::json structured);

}  // namespace morvane::web

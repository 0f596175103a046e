#pragma once

// The executor of the capabilities search tool: the visible capabilities,
// agents and skills matching a few words, paged by a cursor that expires as
// soon as anything the query returns changes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"
#include "tools/builtin_dispatch.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view empty_search_query_text = "Capability search requires a non-empty query";
inline constexpr std::string_view catalog_unavailable_text = "Tool catalog unavailable";
inline constexpr std::string_view search_cursor_invalid_text =
    "Capability search cursor expired or invalid; restart the query";
inline constexpr std::size_t search_page_hits = 10;
inline constexpr std::uint64_t search_page_budget = 4000;

std::expected<tools::CapabilitySearchPage, std::string> search_capabilities(const OrchestratorRun& run,
                                                                     const std::vector<std::string>& terms,
                                                                     const std::optional<std::string>& cursor);

// The number of distinct (folded) terms found in the text, ASCII case ignored.
std::uint64_t score_capability_text(std::string_view text, const std::vector<std::string>& terms);

}  // namespace morvane::orchestrator

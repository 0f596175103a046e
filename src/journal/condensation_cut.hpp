#pragma once

// A tool result too large for its condensation call is handed to it cut:
// the longest texts in it keep their head and tail around a note that states
// the text's complete size in bytes, where the whole stays readable, and,
// for a tool that pages its own output, the window that reads the part left
// out. Where short values make up most of it, the longest lists keep their
// head and tail items around a note of how many were left out.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::journal {

inline constexpr std::string_view condensation_cut_note =
    "\n[... {} of this text's {} bytes are left out here{}; the complete result is stored and readable page by page "
    "with get_step_output ...]\n";

// In place of the items a list leaves out; every such note starts alike.
inline constexpr std::string_view condensation_list_note_start = "[... ";
inline constexpr std::string_view condensation_list_note =
    "[... {} of this list's {} items are left out here; the complete result is stored and readable page by page "
    "with get_step_output ...]";

// Digits in groups of three: 1048576 as "1,048,576".
std::string grouped_digits(std::uint64_t value);

// The result's compact JSON text, its texts cut so that it holds about
// `keep` bytes (never splitting a character).
std::string cut_for_condensation(const nlohmann::json& result, std::size_t keep);

}  // namespace morvane::journal

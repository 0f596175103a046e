#pragma once

// The start and end records of every tool call a run executes, with a
// fingerprint and a short preview of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::size_t arguments_preview_limit = 320;
inline constexpr std::size_t trace_error_limit = 240;

// SipHash-1-3 with both keys 0.
std::uint64_t siphash13(std::string_view bytes);

// Of the compact JSON text (keys sorted) followed by one 0xFF byte; 16 hex digits.
std::string tool_arguments_hash(const nlohmann::json& arguments);

// "tool.call.started" ("running", no duration), "tool.call.completed" or
// "tool.call.failed" (with the error). Nothing without an event hub.
void record_tool_call_trace(const OrchestratorRun& run, std::string_view code, std::string_view status,
                            std::string_view tool_id, const tools::ToolDescriptor& descriptor,
                            const nlohmann::json& arguments, std::optional<std::uint64_t> duration_ms,
                            std::optional<std::string> error);

// Whole milliseconds elapsed on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace morvane::orchestrator::turn

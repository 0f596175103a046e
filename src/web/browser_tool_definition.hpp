#pragma once

// The "internal.browser" tool's contract with the model, and the reading of
// a call's arguments that every browser command shares.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::web {

inline constexpr std::string_view kBrowserToolId = "internal.browser";
inline constexpr std::string_view kBrowserArgumentRequired = "{} is required.";

// The one browser tool definition.
std::vector<tools::ToolDescriptor> browser_tool_definition();

enum class BrowserVerbosity { compact, standard, full };
enum class BrowserOutputKind { read, snapshot };

struct BrowserOutputOptions {
  std::uint64_t max_text_chars = 1500;
  std::uint64_t max_elements = 40;
  std::uint64_t offset = 0;
  BrowserVerbosity verbosity = BrowserVerbosity::compact;
  bool include_browser_state = false;
  bool include_html_attrs = false;
};

std::string_view verbosity_name(BrowserVerbosity verbosity);

// Never fails: a value of the wrong type or out of range takes its default
// or bound.
BrowserOutputOptions browser_output_options(const nlohmann::json& arguments, BrowserOutputKind kind);

// The trimmed text of a required argument, or "{name} is required.".
std::expected<std::string, std::string> required_browser_arg(const nlohmann::json& arguments, std::string_view name);

// An argument's text as given (untrimmed) when it is a JSON string, else empty.
std::string browser_text_arg(const nlohmann::json& arguments, std::string_view name);

// The pause after click, type and press: waitAfterMs, 500 ms by default,
// at most 10 s.
std::uint64_t wait_after_action_ms(const nlohmann::json& arguments);
void wait_after_action(const nlohmann::json& arguments);

}  // namespace morvane::web

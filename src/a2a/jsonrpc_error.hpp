#pragma once

// What replies and stream events share: their size limit and the code of a
// JSON-RPC error as a text.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::a2a {

// A reply body or one stream event above this is refused.
inline constexpr std::size_t kReplyByteLimit = 16u * 1024 * 1024;

// The "code" of a JSON-RPC error when it is an integer within i64, else "unknown".
std::string jsonrpc_error_code(const nlohmann::json& error);

}  // namespace morvane::a2a

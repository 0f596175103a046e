/*
 * Turns the code member of a JSON-RPC error into text, answering "unknown" when the error is no
 * object or the code is missing or not an integer, as with 1.5 or the text "5".
 */
#include "a2a/jsonrpc_error.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace morvane::a2a {

std::string jsonrpc_error_code(const nlohmann::json& error) {
  if (!error.is_object()) return "unknown";
  auto code = error.find("code");
  if (code == error.end()) return "unknown";
  if (code->is_number_integer()) return fmt::format("{}", code->get<std::int64_t>());
  // An unsigned code above the signed range does not fit.
  if (code->is_number_unsigned() &&
      code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fmt::format("{}", code->get<std::uint64_t>());
  return "unknown";
}

}  // namespace morvane::a2a

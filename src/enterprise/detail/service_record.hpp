#pragma once

// Writing a request body and reading a 2xx body into the endpoint's record;
// included by the operations only (it pulls in the JSON headers).

#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise/enterprise_texts.hpp"
#include "enterprise/service_client.hpp"
#include "utils/json/codec.hpp"

namespace morvane::enterprise::detail {

// A request body as compact JSON, its members in the order written.
inline std::string compact_body(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader quotes the strings it refuses, so a peer that answers with one
// of the exchange's credentials in the wrong place would show it: `secrets`
// are redacted from the text.
template <class T>
std::expected<T, std::string> read_service_record(const std::string& text,
                                                  const std::vector<std::string>& secrets = {}) {
  auto record = json::from_json_text<T>(text);
  if (!record)
    return std::unexpected(redact_service_secrets(fmt::format(fmt::runtime(kCouldNotParse), record.error()), secrets));
  return std::move(*record);
}

}  // namespace morvane::enterprise::detail

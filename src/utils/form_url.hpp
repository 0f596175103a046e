#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane {

// application/x-www-form-urlencoded bytes: letters, digits and "*-._" stay,
// a space is "+", every other byte "%XX".
std::string form_url_encode(std::string_view text);

// "k=v&k2=v2" from the pairs, in their order.
std::string form_url_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The pairs of a query or form body in their order: "+" is a space and a
// "%XX" escape its byte; a malformed escape is kept as written. A piece
// without "=" is a key with an empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_url_decode_pairs(std::string_view text);

}  // namespace morvane

/*
 * Compares two JSON values recursively, settling integers first because nlohmann stores them under
 * two types that a plain type check would tell apart.
 */
#include "utils/json/strict_equal.hpp"

#include <nlohmann/json.hpp>

namespace morvane::json {

bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // Signs are compared before values: read as unsigned, -1 would equal 18446744073709551615.
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_strict(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // Keys within an object are unique, so equal sizes plus every key of a found in b prove
      // equal key sets.
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_strict(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace morvane::json

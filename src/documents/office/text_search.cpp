/*
 * Finds a query in a text and returns each hit as a byte offset with a snippet around it. The
 * options come from a JSON object, and missing or mistyped ones fall back to defaults instead of
 * failing. Without case sensitivity both text and query are lower-cased for the search, while
 * snippets are cut from the original text.
 */
#include "documents/office/text_search.hpp"

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::documents {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut is allowed before any other byte and
// at the end of the text.
bool on_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

// With a maximum of 200 and a fallback of 50, 500 gives 200, 0 gives 1, and -3, 10.0 or a missing
// key gives 50.
std::uint64_t bounded_count(const nlohmann::json& arguments, const char* key, std::uint64_t max,
                            std::uint64_t fallback) {
  if (!arguments.is_object()) return fallback;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number_integer()) return fallback;
  // Must come before the unsigned read, which would turn -1 into a huge number.
  if (found->is_number_integer() && !found->is_number_unsigned() && found->get<std::int64_t>() < 0) return fallback;
  const std::uint64_t value = found->get<std::uint64_t>();
  if (value == 0) return 1;
  return std::min(value, max);
}

nlohmann::json search_text_matches(std::string_view text, const nlohmann::json& arguments) {
  // The key is tested first because operator[] on a const JSON object requires it to exist.
  const nlohmann::json* query_value =
      arguments.is_object() && arguments.contains("query") ? &arguments["query"] : nullptr;
  const std::string query = query_value != nullptr && query_value->is_string() ? query_value->get<std::string>() : "";
  const bool case_sensitive = arguments.is_object() && arguments.contains("caseSensitive") &&
                              arguments["caseSensitive"].is_boolean() && arguments["caseSensitive"].get<bool>();
  const std::uint64_t max_results = bounded_count(arguments, "maxResults", 200, 50);
  nlohmann::json results = nlohmann::json::array();
  const std::string lowered_text = case_sensitive ? std::string() : unicode_lower(text);
  const std::string needle = case_sensitive ? query : unicode_lower(query);
  const std::string_view searched = case_sensitive ? text : std::string_view(lowered_text);
  // An empty needle matches everywhere without moving forward, so it yields no results instead.
  if (!needle.empty()) {
    std::size_t from = 0;
    // Counts hits examined, including those skipped below, so fewer than max_results may be
    // returned.
    for (std::uint64_t examined = 0; examined < max_results; ++examined) {
      const std::size_t offset = searched.find(needle, from);
      if (offset == std::string_view::npos) break;
      // Continues after the hit, so hits do not overlap: "aa" in "aaaa" is found at 0 and 2.
      from = offset + needle.size();
      const std::size_t start = offset < 80 ? 0 : offset - 80;
      const std::size_t end = std::min(text.size(), offset + needle.size() + 160);
      // Lower-casing can change byte lengths, so the start may lie past the original text, where
      // substr would throw. A cut inside a character would put invalid UTF-8 into the JSON.
      if (start > text.size() || !on_boundary(text, start) || !on_boundary(text, end)) continue;
      results.push_back({{"offset", offset}, {"snippet", std::string(text.substr(start, end - start))}});
    }
  }
  return {{"query", query}, {"results", std::move(results)}};
}

}  // namespace morvane::documents

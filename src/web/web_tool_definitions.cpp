/*
 * Builds the descriptors of the web tools, each from an id of the header, a name, a description
 * and a JSON schema for its arguments. The schemas are handed to tools::builtin_tool; nothing here
 * fetches or searches, so the limits named in the texts have to be kept by the code that runs the
 * tools.
 */
#include "web/web_tool_definitions.hpp"

#include <nlohmann/json.hpp>

namespace morvane::web {

std::vector<tools::ToolDescriptor> web_fetch_tool_definition() {
  // nlohmann reads a braced list of string-keyed pairs as an object and other lists as arrays, so
  // {"url"} becomes ["url"], as "required" needs.
  const nlohmann::json fetch_schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"url"}},
      {"properties",
       {{"url", {{"type", "string"}, {"description", "HTTP or HTTPS URL to fetch."}}},
        {"extractMode", {{"type", "string"}, {"enum", {"markdown", "text"}}, {"default", "markdown"}}},
        {"maxChars", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100000}}}}},
  };
  // The recency value is a free string: its description lists examples, but no enum holds a call
  // to them. A count of 0 or 21 falls outside the schema.
  const nlohmann::json search_schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"query"}},
      {"properties",
       {{"query", {{"type", "string"}}},
        {"count", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}},
        {"recency",
         {{"type", "string"},
          {"description", "Optional recency hint such as day, week, month, year, d, w, m, y, 7d, 30d, or 365d."}}},
        {"domains",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Optional domains to limit search results where supported."}}}}},
  };
  return {
      tools::builtin_tool(
          tools::ToolKind::Internal, std::string(kWebFetchToolId), "web_fetch",
          "Fetch an HTTP or HTTPS URL with no JavaScript execution and return bounded readable text or markdown-like "
          "content. Markdown mode preserves HTML links and returns a structured links array. Private, loopback, "
          "link-local, multicast, and localhost targets are blocked, including redirects.",
          "read_only", fetch_schema, true, false),
      tools::builtin_tool(tools::ToolKind::Internal, std::string(kWebSearchToolId), "web_search",
                          "Search the public web through the configured Brave Search or Tavily provider and return "
                          "normalized title, URL, snippet, published date, source, and provider fields.",
                          "read_only", search_schema, true, false),
  };
}

}  // namespace morvane::web

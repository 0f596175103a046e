/*
 * Appends event contents to a message list so that each tool call shows a single result, its
 * latest, at the place of its first. A first pass finds the last result of each call id, and when
 * no id repeats the contents are appended unchanged.
 */
#include "journal/detail/latest_results.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace morvane::journal {
namespace {

const std::string* result_call_id(const model::Content& content) {
  const auto* result = std::get_if<model::ToolResultContent>(&content);
  return result ? &result->result.call_id : nullptr;
}

}  // namespace

void append_latest_results(std::vector<model::Content>& messages, std::span<const ReplayedEvent> events) {
  // The views point into the ids held by `events`, which must stay unchanged meanwhile.
  std::unordered_map<std::string_view, std::size_t> latest;
  bool replaced = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const std::string* id = result_call_id(events[i].content)) {
      auto [at, added] = latest.try_emplace(*id, i);
      if (!added) at->second = i, replaced = true;
    }
  }
  if (!replaced) {
    for (const ReplayedEvent& event : events) messages.push_back(event.content);
    return;
  }
  std::unordered_set<std::string_view> shown;
  for (const ReplayedEvent& event : events) {
    const std::string* id = result_call_id(event.content);
    if (id == nullptr) {
      messages.push_back(event.content);
    } else if (shown.insert(*id).second) {
      // Results A1, B1, A2 come out as A2, B1.
      messages.push_back(events[latest.at(*id)].content);
    }
  }
}

}  // namespace morvane::journal

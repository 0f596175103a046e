/*
 * Builds the name-to-command map and rejects a bad entry by exception while it is being added, not
 * when it is first called.
 */
#include "app/command_table.hpp"

#include <stdexcept>

namespace morvane::app {

void CommandTable::add(CommandEntry entry) {
  if (!entry.start) throw std::logic_error("command " + entry.name + " has no body");
  // A copy, because the map key and the entry's own `name` must both keep the text.
  auto name = entry.name;
  auto [it, inserted] = entries_.try_emplace(std::move(name), std::move(entry));
  if (!inserted) throw std::logic_error("command " + it->first + " is registered twice");
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

}  // namespace morvane::app

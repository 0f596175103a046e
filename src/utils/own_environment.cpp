/*
 * Records which environment variables were set through set_own_variable, so that a copy of the
 * environment can be built without them.
 */
#include "utils/own_environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace morvane {

namespace {

// Guards `names` but not the environment itself.
std::mutex names_mutex;
std::vector<std::string> names;

}  // namespace

void set_own_variable(const std::string& name, const std::string& value) {
  // A variable that exists already, even with an empty value, is not recorded and therefore stays
  // in the filtered environment.
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return;
  std::lock_guard lock(names_mutex);
  names.push_back(name);
}

std::vector<std::string> own_variables() {
  std::lock_guard lock(names_mutex);
  return names;
}

std::vector<std::string> environment_without_own_variables() {
  const std::vector<std::string> own = own_variables();
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" counts as a name in full, since substr accepts npos as its length.
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(own.begin(), own.end(), name) == own.end()) entries.emplace_back(text);
  }
  return entries;
}

}  // namespace morvane

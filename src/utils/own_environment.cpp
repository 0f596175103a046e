#include "utils/own_environment.hpp"

#include <cstdlib>
#include <mutex>

namespace morvane {

namespace {

std::mutex names_mutex;
std::vector<std::string> names;

}  // namespace

void set_own_variable(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return;
  std::lock_guard lock(names_mutex);
  names.push_back(name);
}

std::vector<std::string> own_variables() {
  std::lock_guard lock(names_mutex);
  return names;
}

}  // namespace morvane

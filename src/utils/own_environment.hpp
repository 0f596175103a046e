#pragma once

#include <string>
#include <vector>

namespace morvane {

// Environment variables the program sets for itself and the helper
// processes it starts for its own use (the web engine's), which a program
// started for the user must not inherit.

// Sets `name` to `value` unless it is set already (what the user set
// stays), and remembers it when set. Only while no other thread runs:
// changing the environment is not safe otherwise.
void set_own_variable(const std::string& name, const std::string& value);

// The names `set_own_variable` set, in order.
std::vector<std::string> own_variables();

// This process's environment ("NAME=value" entries) without those
// variables: what a program started for the user, or this program started
// anew, should get.
std::vector<std::string> environment_without_own_variables();

}  // namespace morvane

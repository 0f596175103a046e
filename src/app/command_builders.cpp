#include "app/command_builders.hpp"

namespace morvane::app {

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

}  // namespace morvane::app

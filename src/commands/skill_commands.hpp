#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds the skill commands: list_skills, get_skill, save_skill, delete_skill,
// fork_skill, set_skill_enabled, list_skill_resources, read_skill_resource,
// write_skill_resource, write_skill_resource_binary, rename_skill_resource
// and delete_skill_resource. Each runs on the blocking pool.
void register_skill_commands(app::CommandTable& table);

}  // namespace morvane::commands

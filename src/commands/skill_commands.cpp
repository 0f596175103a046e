/*
 * Maps the page's skill commands onto the skill service of the application state. Handlers take
 * their arguments by value on the blocking pool, make one call and return its result unchanged, so
 * checks and error texts come from the service. Publishing is the exception in its target: it goes
 * to the enterprise connection instead.
 */
#include "commands/skill_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "skills/skills.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;
namespace s = skills;

// The descriptors after a lambda are matched to its parameters by position, with the state last in
// each entry.
void register_skill_commands(app::CommandTable& table) {
  table.add(pool_command("list_skills", [](AppState state) { return state.skills.list_skills(); }, state_arg));

  table.add(pool_command(
      "get_skill", [](std::string id, AppState state) { return state.skills.get_skill(id); },
      page_arg<std::string>("id"), state_arg));
  // The enterprise side is given just the id; this handler neither loads the skill nor checks it
  // first.
  table.add(pool_command(
      "publish_skill_to_enterprise",
      [](std::string id, AppState state) { return state.enterprise.publish_skill(id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "save_skill", [](s::SkillUpsert input, AppState state) { return state.skills.save_skill(input); },
      page_arg<s::SkillUpsert>("input"), state_arg));

  table.add(pool_command(
      "delete_skill", [](std::string id, AppState state) { return state.skills.delete_skill(id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "fork_skill", [](std::string id, AppState state) { return state.skills.fork_skill(id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "set_skill_enabled",
      [](s::SkillEnabledInput input, AppState state) { return state.skills.set_skill_enabled(input); },
      page_arg<s::SkillEnabledInput>("input"), state_arg));

  // The resource commands that take plain arguments call the id "skillId" on the page side, while
  // the skill commands above call it "id".
  table.add(pool_command(
      "list_skill_resources",
      [](std::string id, AppState state) { return state.skills.list_skill_resources(id); },
      page_arg<std::string>("skillId"), state_arg));

  // The skill id comes before the path. Both are strings, so a swapped pair of descriptors would
  // compile and ask for the wrong thing.
  table.add(pool_command(
      "read_skill_resource",
      [](std::string id, std::string path, AppState state) { return state.skills.read_skill_resource(id, path); },
      page_arg<std::string>("skillId"), page_arg<std::string>("path"), state_arg));

  table.add(pool_command(
      "write_skill_resource",
      [](s::SkillResourceWriteInput input, AppState state) { return state.skills.write_skill_resource(input); },
      page_arg<s::SkillResourceWriteInput>("input"), state_arg));

  // Binary content has its own input type and service call, separate from the write above.
  table.add(pool_command(
      "write_skill_resource_binary",
      [](s::SkillResourceBinaryWriteInput input, AppState state) {
        return state.skills.write_skill_resource_binary(input);
      },
      page_arg<s::SkillResourceBinaryWriteInput>("input"), state_arg));

  table.add(pool_command(
      "rename_skill_resource",
      [](s::SkillResourceRenameInput input, AppState state) { return state.skills.rename_skill_resource(input); },
      page_arg<s::SkillResourceRenameInput>("input"), state_arg));

  table.add(pool_command(
      "delete_skill_resource",
      [](s::SkillResourceDeleteInput input, AppState state) { return state.skills.delete_skill_resource(input); },
      page_arg<s::SkillResourceDeleteInput>("input"), state_arg));
}

}  // namespace morvane::commands

/*
 * Reads, stores and deletes the active room record through state.secrets. No command takes a room
 * id, so the page cannot choose which record is meant: load and delete need only the state, and
 * save hands over the whole room sent under "room".
 */
#include "commands/companion_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "companion/varrel_room.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;
using companion::VarrelRoomRecord;

void register_companion_commands(app::CommandTable& table) {
  table.add(pool_command(
      "load_varrel_room", [](AppState state) { return companion::read_active_varrel_room(state.secrets); },
      state_arg));

  table.add(pool_command(
      "save_varrel_room",
      [](VarrelRoomRecord room, AppState state) { return companion::store_active_varrel_room(state.secrets, room); },
      page_arg<VarrelRoomRecord>("room"), state_arg));

  table.add(pool_command(
      "delete_varrel_room", [](AppState state) { return companion::delete_active_varrel_room(state.secrets); },
      state_arg));
}

}  // namespace morvane::commands

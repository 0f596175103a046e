#pragma once

// The companion room: the one room the desktop is paired with, kept whole as
// one secret of the credential store. Callers use these headers only.

#include "companion/varrel_room.hpp" // VarrelRoomRecord, read/store/delete the active room

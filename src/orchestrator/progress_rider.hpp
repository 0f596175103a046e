#pragma once

#include <expected>
#include <functional>
#include <string>

#include "db/riding_write.hpp"

namespace morvane::orchestrator {

// A progress step written in the transaction of the journal write it goes
// with (a call's start mark): `write` runs there, `finish` once that write
// is over, on the same thread: it shows the step, or writes it on its own
// when the write never ran it, and gives the step's own failure.
struct ProgressRider {
  db::RidingWrite write;
  std::function<std::expected<void, std::string>()> finish;
};

}  // namespace morvane::orchestrator

#pragma once

#include <istream>
#include <memory>

#include "app/dispatcher.hpp"
#include "app/headless_output.hpp"

namespace morvane::app {

// Reads request lines from `in` until its end and dispatches each one; every
// request gets one answer line on `out`, in the order the commands finish.
// Blank lines are skipped; any other line that is no request is answered
// with its error. Returns once every request has been answered.
void serve_headless(std::istream& in, const std::shared_ptr<HeadlessOutput>& out, Dispatcher& dispatcher);

}  // namespace morvane::app

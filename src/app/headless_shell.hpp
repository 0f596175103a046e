#pragma once

#include <cstddef>
#include <memory>

#include "app/dispatcher.hpp"
#include "app/headless_output.hpp"

namespace morvane::app {

// Where the headless shell reads its requests: a file descriptor of JSON
// lines, and one that becomes readable when the shell is to stop (a shutdown
// signal; -1 for none). Neither is owned.
struct HeadlessInput {
  int fd = -1;
  int stop_fd = -1;
};

struct HeadlessLimits {
  // A longer line is refused without being held whole.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // Reading pauses while this many requests wait for their answers.
  std::size_t max_in_flight = 256;
};

// Reads request lines until the end of input or a stop and dispatches each
// one; every request read gets one answer line on `out`, in the order the
// commands finish. Blank lines are skipped; any other line that is no request
// is answered with its error. On a stop nothing more is read, the requests
// not yet started are answered "task {} was cancelled" at once and only those
// already running are waited for. Returns once every request read has been
// answered.
void serve_headless(HeadlessInput input, const std::shared_ptr<HeadlessOutput>& out, Dispatcher& dispatcher,
                    HeadlessLimits limits = {});

}  // namespace morvane::app

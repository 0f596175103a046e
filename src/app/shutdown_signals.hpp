#pragma once

namespace morvane::app {

// SIGTERM, SIGINT and SIGHUP as a request for the orderly exit instead of the
// default action that ends the process on the spot: while this lives, each
// one makes `fd()` readable. Once it is gone they are ignored, so that one
// arriving late in the shutdown ends nothing early. One at a time per
// process. A handler rather than blocked signals: libraries start threads
// of their own before `main`, and a blocked mask would also pass to every
// program the process starts.
class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // For poll(); -1 when the system refused a pipe (the signals then keep
  // their default action).
  int fd() const { return read_end_; }

 private:
  int read_end_ = -1;
};

// Makes the living ShutdownSignals' `fd()` readable, as an end signal
// would: the program asks for its own orderly exit. Does nothing while none
// lives.
void request_orderly_exit();

}  // namespace morvane::app

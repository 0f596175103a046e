#pragma once

// The trigger tools of the chat and process-node runs, bound to the
// application's trigger service. That service is built after the chat
// runtime and the process runner whose runs use it, so the runs reach it
// through a cell the state fills once it is assembled.

#include <memory>
#include <mutex>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::triggers {
struct TriggerService;
}

namespace morvane::app {

class TriggerServiceCell {
 public:
  // Kept weakly: the service holds the process runner, whose runs hold this cell.
  void set(const std::shared_ptr<const triggers::TriggerService>& service);
  // None until the state is assembled, or once it is gone.
  std::shared_ptr<const triggers::TriggerService> get() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<const triggers::TriggerService> service_;
};

// A run of this application: test runs fire through the cell's service.
orchestrator::TriggerToolDispatch bound_trigger_tools(std::shared_ptr<const TriggerServiceCell> cell);

}  // namespace morvane::app

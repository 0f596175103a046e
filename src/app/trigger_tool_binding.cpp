/*
 * Gives runs that are set up before the trigger service a way to reach it: the dispatcher holds
 * the cell and looks the service up at each tool call, not when it is bound.
 */
#include "app/trigger_tool_binding.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "triggers/trigger_service.hpp"
#include "triggers/trigger_tool_dispatch.hpp"

namespace morvane::app {

void TriggerServiceCell::set(const std::shared_ptr<const triggers::TriggerService>& service) {
  const std::lock_guard lock(mutex_);
  service_ = service;
}

std::shared_ptr<const triggers::TriggerService> TriggerServiceCell::get() const {
  const std::lock_guard lock(mutex_);
  return service_.lock();
}

orchestrator::TriggerToolDispatch bound_trigger_tools(std::shared_ptr<const TriggerServiceCell> cell) {
  return [cell = std::move(cell)](const db::DbHandle& db, const orchestrator::FrontendEmit& app,
                                  std::string_view tool_id, nlohmann::json arguments) {
    // Without a cell, before it is filled or after the service has gone, the service is null and
    // the dispatch still runs.
    const triggers::TriggerToolContext context{
        .application = triggers::TriggerToolApplication{.service = cell ? cell->get() : nullptr, .emit = app}};
    return triggers::trigger_tool_dispatch(db, context, tool_id, std::move(arguments));
  };
}

}  // namespace morvane::app

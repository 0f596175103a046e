#include "app/chat_runtime/chat_runtime.hpp"

#include "app/chat_runtime/chat_run_driver.hpp"

namespace morvane::app {

std::expected<std::shared_ptr<const ChatRuntime>, std::string> new_chat_runtime(
    db::DbHandle db, settings::SettingsRepository settings, events::ProgressPublisher progress,
    ExecutionRegistry executions, file_access::FileAccessContext file_access,
    std::optional<workspace::MessageAttachmentService> workspace, async::BlockingPool* pool) {
  auto model = model::model_service_new();
  if (!model) return std::unexpected(std::move(model.error()));
  return std::make_shared<const ChatRuntime>(ChatRuntime{
      .db = std::move(db),
      .settings = std::move(settings),
      .progress = std::move(progress),
      .executions = std::move(executions),
      .file_access = std::move(file_access),
      .workspace = std::move(workspace),
      .model = std::move(*model),
      .pool = pool,
      .driver = run_chat_turn_loop,
  });
}

}  // namespace morvane::app

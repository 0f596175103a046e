/*
 * Creates a conversation, launches a process run in it and renames it after the run's process. The
 * conversation is written first because the launch receives its id. A failed launch deletes it
 * again, whereas a failed rename still counts as success. Both entry points share one routine and
 * differ in who picks the naming rule.
 */
#include <chrono>

#include "chat/conversation_lifecycle.hpp"
#include "db/db_facade.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/hidden_thread.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using LaunchInThread = std::function<std::expected<ProcessRunDetail, std::string>(const std::string& thread_id)>;

std::expected<std::pair<std::string, ProcessRunDetail>, std::string> launch_in_thread_titled(
    const ProcessRunner& runner, std::string_view first_title, detail::ThreadNaming naming,
    const LaunchInThread& launch) {
  const std::string thread_id = new_prefixed_id(chat::kConversationIdPrefix);
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto created = db::db_write(runner.db, chat::kOpCreateConversation, thread_id,
                                  [&](db::Transaction& tx) {
                                    return chat::insert_conversation(tx, thread_id, first_title, *now, true);
                                  });
      !created)
    return std::unexpected(std::move(created.error()));
  auto launched = launch(thread_id);
  if (!launched) {
    (void)db::db_write(runner.db, chat::kOpDeleteConversation, thread_id, [&](db::Transaction& tx) {
      return chat::delete_conversation(
          tx, thread_id,
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    });
    return std::unexpected(std::move(launched.error()));
  }
  const std::string& process_title = launched->run.process_title;
  const std::string_view trimmed = trim_unicode_whitespace(process_title);
  std::string title;
  // Blank titles fall back to the id in the first two cases and to a fixed title in the last. For
  // " Sales " the first gives "Sales", the second the prefix plus the untrimmed title, the last
  // the untrimmed title.
  if (naming == detail::ThreadNaming::TrimmedTitleOrId) {
    title = trimmed.empty() ? thread_id : std::string(trimmed);
  } else if (naming == detail::ThreadNaming::QualityTest) {
    title = trimmed.empty() ? thread_id : std::string(kQualityThreadTitle) + process_title;
  } else {
    title = trimmed.empty() ? std::string(kProcessThreadTitle) : process_title;
  }
  auto renamed = db::db_write(runner.db, chat::kOpRenameConversation, thread_id, [&](db::Transaction& tx) {
    // If the clock fails now, the creation time is used.
    return chat::rename_conversation_row(tx, thread_id, title, utc_timestamp_now().value_or(*now));
  });
  // After a failed rename the id is returned, so the caller is not told a name that was not
  // stored.
  return std::pair{renamed ? title : thread_id, std::move(*launched)};
}

}  // namespace

std::expected<std::pair<std::string, ProcessRunDetail>, std::string> detail::launch_in_hidden_thread(
    const ProcessRunner& runner, ThreadNaming naming, const LaunchInThread& launch, std::string_view first_title) {
  return launch_in_thread_titled(runner, first_title, naming, launch);
}

std::expected<std::pair<std::string, ProcessRunDetail>, std::string> launch_in_titled_hidden_thread(
    const ProcessRunner& runner, std::string_view first_title, const LaunchInThread& launch) {
  return launch_in_thread_titled(runner, first_title, detail::ThreadNaming::TrimmedTitleOrId, launch);
}

}  // namespace morvane::process

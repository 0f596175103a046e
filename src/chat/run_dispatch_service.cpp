/*
 * Wraps the dispatch functions as database jobs: those that may create a run go through
 * `db_write`, the two checks through `db_read`. Each job is one transaction, and new ids come from
 * `new_prefixed_id`. An answer from a check can be outdated by the time the caller acts on it, so
 * `spawn_follow_up_run` tests again within its own write.
 */
#include "chat/run_dispatch_service.hpp"

#include "db/db_facade.hpp"
#include "utils/ids.hpp"

namespace morvane::chat {

std::expected<SendDispatchOutcome, std::string> prepare_send_dispatch(const db::DbHandle& db,
                                                                      UserMessageRun message,
                                                                      RunStartWrite with_start) {
  // Copied out first: `message` is moved into the closure within the call below, and the order in
  // which arguments are evaluated is not fixed.
  std::string id = message.conversation_id;
  return db::db_write(db, kOpPrepareSendDispatch, std::move(id),
                      [message = std::move(message), with_start = std::move(with_start)](
                          db::Transaction& tx) -> std::expected<SendDispatchOutcome, std::string> {
                        auto outcome = dispatch_sent_message(tx, message, new_prefixed_id);
                        // `with_start` runs only when it is set and a run was really started; an
                        // error or a queued message is passed on as it is.
                        if (!outcome || !with_start || !std::holds_alternative<ChatRunStart>(*outcome)) return outcome;
                        // Runs in the transaction that created the run, and its failure replaces
                        // the outcome, so the job reports an error and not a started run.
                        if (auto written = with_start(tx, std::get<ChatRunStart>(*outcome)); !written)
                          return std::unexpected(std::move(written.error()));
                        return outcome;
                      });
}

std::expected<ChatRunStart, std::string> prepare_message_run(const db::DbHandle& db, UserMessageRun message) {
  std::string id = message.conversation_id;
  return db::db_write(db, kOpPrepareMessageRun, std::move(id), [message = std::move(message)](db::Transaction& tx) {
    return start_message_run(tx, message, new_prefixed_id);
  });
}

std::expected<std::optional<ChatRunStart>, std::string> spawn_follow_up_run(const db::DbHandle& db,
                                                                            const std::string& conversation_id,
                                                                            NormalizedRunConfig config,
                                                                            model::ModelEndpointSnapshot endpoint) {
  // The closure holds its own copies of the id, configuration and endpoint, so it does not refer
  // back to the caller's variables.
  return db::db_write(db, kOpSpawnFollowUpRun, conversation_id,
                      [conversation_id, config = std::move(config), endpoint = std::move(endpoint)](db::Transaction& tx) {
                        return start_follow_up_run(tx, conversation_id, config, endpoint, new_prefixed_id);
                      });
}

std::expected<bool, std::string> follow_up_run_due(const db::DbHandle& db, const std::string& conversation_id) {
  return db::db_read(db, kOpFollowUpDue, conversation_id,
                     [conversation_id](db::Transaction& tx) { return follow_up_due(tx, conversation_id); });
}

std::expected<bool, std::string> check_run_start(const db::DbHandle& db, const std::string& run_id) {
  return db::db_read(db, kOpCheckRunStart, run_id, [run_id](db::Transaction& tx) { return run_may_start(tx, run_id); });
}

}  // namespace morvane::chat

#pragma once

// The run-starting operations on the facade. Blocking: call them from the
// blocking pool. New ids are made with their prefixes ("run", "msg", "steer").

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "chat/run_dispatch.hpp"
#include "db/db_handle.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

// The caller's own step in a dispatch's transaction, made only when the
// dispatch starts a run, after it; its failure undoes the dispatch.
using RunStartWrite = std::function<std::expected<void, std::string>(db::Transaction&, const ChatRunStart&)>;

std::expected<SendDispatchOutcome, std::string> prepare_send_dispatch(const db::DbHandle& db,
                                                                      UserMessageRun message,
                                                                      RunStartWrite with_start = {});
std::expected<ChatRunStart, std::string> prepare_message_run(const db::DbHandle& db, UserMessageRun message);
std::expected<std::optional<ChatRunStart>, std::string> spawn_follow_up_run(const db::DbHandle& db,
                                                                            const std::string& conversation_id,
                                                                            NormalizedRunConfig config,
                                                                            model::ModelEndpointSnapshot endpoint);
// `follow_up_due` as a read, so that the common case writes nothing.
std::expected<bool, std::string> follow_up_run_due(const db::DbHandle& db, const std::string& conversation_id);
std::expected<bool, std::string> check_run_start(const db::DbHandle& db, const std::string& run_id);

}  // namespace morvane::chat

#pragma once

// One conversation's whole agent history as one self-describing JSON text.

#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Transaction;
}

namespace morvane::workspace {

inline constexpr const char* kOpWorkspaceExport = "workspace.export";
inline constexpr const char* kHistoryExportFormat = "morvane-agent-history";
inline constexpr int kHistoryExportSchemaVersion = 9;

// Inside one read transaction: the title, then every session's journal rows,
// written compact with every object's keys in byte order, so that the same
// state always gives the same text. An unknown id: "Query returned no rows"
// (the command names the id instead).
std::expected<std::string, std::string> export_conversation_history_job(db::Transaction& tx,
                                                                        std::string_view conversation_id);

}  // namespace morvane::workspace

#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

// Set on an exported row whose stored text or media no longer matches the
// checksum kept with it, so that damage shows in the export.
inline constexpr std::string_view export_checksum_mismatch_key = "checksum_mismatch";

// Every row one session owns in the seven exported agent tables, by rowid,
// one member per column; BLOBs as {"data": base64, "encoding": "base64"}.
// Nothing is interpreted: payloads stay the stored texts.
std::expected<nlohmann::json, std::string> journal_export_session_rows(db::Transaction& tx, std::string_view session);

}  // namespace morvane::journal

#pragma once

// The digests a dispatch checks and records of a request's history. The
// history of an epoch's requests only grows, so the hash state reached at
// the end of the last request's items is kept per session with the bytes it
// read: a request that starts with those bytes hashes only what it adds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "journal/provider_history.hpp"

namespace morvane::db {
class DatabaseKernel;
}  // namespace morvane::db

namespace morvane::journal {

// The epoch's last request as recorded.
struct LastRequestHistory {
  std::int64_t epoch = 0;
  std::string prefix_hash;
  std::size_t count = 0;
  std::string digest;
  bool operator==(const LastRequestHistory&) const = default;
};

struct HistoryDigests {
  // Of the history's first `last.count` items as a JSON array; none without a last request.
  std::optional<std::string> leading;
  // Of the whole history.
  std::string whole;
};

HistoryDigests history_digests(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session,
                               std::int64_t epoch, std::string_view prefix_hash, const HistoryText& history,
                               const std::optional<LastRequestHistory>& last);

}  // namespace morvane::journal

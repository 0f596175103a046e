#pragma once

// A small per-process memo of something learnt from a session's journal,
// keyed by the database it came from and the session key. The journal only
// grows, so what was read up to a seq stays true for those rows; the owner
// says how far each value reaches and reads only the rows after it.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::db {
class DatabaseKernel;
}  // namespace morvane::db

namespace morvane::journal {

// Weak, so that a new database at a freed address never matches.
inline bool same_database(const std::weak_ptr<db::DatabaseKernel>& a, const std::weak_ptr<db::DatabaseKernel>& b) {
  return !a.expired() && !b.expired() && !a.owner_before(b) && !b.owner_before(a);
}

template <class Value>
class SessionMemo {
 public:
  std::optional<Value> find(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session) const {
    std::lock_guard lock(mutex_);
    const auto found = locate(entries_, database, session);
    if (found == entries_.end()) return std::nullopt;
    return found->value;
  }

  // Runs `edit` on the session's kept value, if any, under the lock.
  template <class Change>
  void change(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session, Change&& edit) {
    std::lock_guard lock(mutex_);
    if (const auto found = locate(entries_, database, session); found != entries_.end()) edit(found->value);
  }

  void keep(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session, Value value) {
    if (database.expired()) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& kept) {
      return kept.database.expired() || (kept.session == session && same_database(kept.database, database));
    });
    // A few sessions run at once; the oldest entry goes first.
    if (entries_.size() >= kept_sessions) entries_.erase(entries_.begin());
    entries_.push_back(Entry{database, std::string(session), std::move(value)});
  }

 private:
  static constexpr std::size_t kept_sessions = 8;

  struct Entry {
    std::weak_ptr<db::DatabaseKernel> database;
    std::string session;
    Value value;
  };

  // Const or not as `entries` is.
  template <class Entries>
  static auto locate(Entries& entries, const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session) {
    return std::ranges::find_if(
        entries, [&](const Entry& entry) { return entry.session == session && same_database(entry.database, database); });
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace morvane::journal

#include "journal/detail/history_digests.hpp"

#include "journal/codecs.hpp"
#include "journal/detail/session_memo.hpp"
#include "utils/hex.hpp"
#include "utils/sha256.hpp"

namespace morvane::journal {
namespace {

// The last history hashed for a session, as its request is recorded; the
// length of its text up to its closing bracket, that text itself when it had
// no lineage, and the hash state after that text.
struct HashedHistory {
  LastRequestHistory request;
  std::uint64_t lineage = 0;
  std::size_t hashed_size = 0;
  std::string hashed;
  Sha256 state;
};

// Only a database's one writer dispatches, so a session's kept history is
// read and extended by one thread at a time.
SessionMemo<std::shared_ptr<HashedHistory>> hashed_histories;

// Whether `kept` is the recorded last request and read the bytes the
// history's first `last.count` items are written with. A history of the
// same lineage holds those bytes by construction, as its body was only
// extended since; any other is compared.
bool continues(const HashedHistory& kept, const HistoryText& history, const LastRequestHistory& last) {
  if (last.count == 0 || kept.request != last) return false;
  const std::size_t end = history.ends()[last.count - 1];
  if (end != kept.hashed_size) return false;
  if (kept.lineage != 0) return kept.lineage == history.lineage;
  return history.text().substr(0, end) == kept.hashed;
}

}  // namespace

HistoryDigests history_digests(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session,
                               std::int64_t epoch, std::string_view prefix_hash, const HistoryText& history,
                               const std::optional<LastRequestHistory>& last) {
  const std::string_view text = history.text();
  HistoryDigests digests;
  Sha256 state;
  std::size_t read = 0;
  auto found = last ? hashed_histories.find(database, session) : std::nullopt;
  std::shared_ptr<HashedHistory> kept = found ? std::move(*found) : nullptr;
  if (kept && !continues(*kept, history, *last)) kept.reset();
  if (kept) {
    digests.leading = kept->request.digest;
    state = kept->state.fork();
    read = kept->hashed_size;
  } else if (last && last->count == 0) {
    digests.leading = journal_event_hash("[]");
  } else if (last) {
    read = history.ends()[last->count - 1];
    state.update(text.substr(0, read));
    Sha256 leading = state.fork();
    leading.update("]");
    digests.leading = lower_hex(leading.finish());
  }
  // Up to the closing bracket, where the next request's items go on.
  const std::size_t open_end = text.size() - 1;
  state.update(text.substr(read, open_end - read));
  Sha256 reached = state.fork();
  state.update(text.substr(open_end));
  digests.whole = lower_hex(state.finish());
  if (!kept) {
    kept = std::make_shared<HashedHistory>();
    hashed_histories.keep(database, session, kept);
  }
  // The bytes read are kept only where no lineage vouches for them.
  if (history.lineage != 0) {
    kept->hashed.clear();
    kept->hashed.shrink_to_fit();
  } else if (kept->lineage != 0 || kept->hashed.size() != read) {
    kept->hashed.assign(text.substr(0, open_end));
  } else {
    kept->hashed.append(text.substr(read, open_end - read));
  }
  kept->lineage = history.lineage;
  kept->hashed_size = open_end;
  kept->request = LastRequestHistory{epoch, std::string(prefix_hash), history.ends().size(), digests.whole};
  kept->state = std::move(reached);
  return digests;
}

}  // namespace morvane::journal

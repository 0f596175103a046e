#include "journal/epoch_provider_request.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "journal/detail/session_memo.hpp"
#include "journal/epoch_request.hpp"
#include "model/codecs/openai_input_items.hpp"

namespace morvane::journal {
namespace {

// What one event adds to the request's input; no piece when it cannot be
// written on its own, and every request holding it is built whole.
struct KeptItem {
  std::int64_t seq = 0;
  std::array<char, 64> payload_hash{};
  // Held in place: a compaction drops most of a session's items at once.
  std::optional<model::OpenAiInputPiece> piece;
};
// Items move when the list grows or drops its front.
static_assert(std::is_nothrow_move_constructible_v<KeptItem>);

// A session's kept items in seq order, and the last body, which holds the
// pieces of the first `body.pieces` of them and which a turn extends by the
// new events only. A turn holds the lock while it reads them.
struct KeptItems {
  std::mutex mutex;
  std::vector<KeptItem> items;
  model::KeptInputBody body;
};

SessionMemo<std::shared_ptr<KeptItems>> kept_items;

KeptItem item_of(const ReplayedEvent& event) {
  return KeptItem{event.seq, event.payload_hash, model::openai_input_piece(event.content)};
}

// Brings the kept items in line with `events`: those before the first event
// go (an epoch retains fewer), kept ones that still match by seq and
// checksum stay, and the rest are written.
void align_items(KeptItems& kept, std::span<const ReplayedEvent> events) {
  auto& items = kept.items;
  std::size_t i = 0;
  if (!events.empty()) {
    const auto first = std::ranges::lower_bound(items, events.front().seq, {}, &KeptItem::seq);
    i = static_cast<std::size_t>(first - items.begin());
  }
  // The body's pieces start with the first kept item, so they go with it.
  if (i > 0) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
    kept.body = {};
  }
  // Rows never change and both lists are the session's rows in seq order:
  // when the first and the last kept item are the events at their places,
  // every kept item is. Else the walk finds where they part.
  const auto same = [&](std::size_t at) {
    return items[at].seq == events[at].seq && items[at].payload_hash == events[at].payload_hash;
  };
  i = 0;
  if (!items.empty() && items.size() <= events.size() && same(0) && same(items.size() - 1)) i = items.size();
  while (i < events.size() && i < items.size() && same(i)) ++i;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
  if (kept.body.pieces > i) kept.body = {};
  for (; i < events.size(); ++i) items.push_back(item_of(events[i]));
}

// The kept items in line with `events`, then `head`'s body with the pieces
// of all of them. False when some event has no piece.
bool join_pieces(KeptItems& kept, const model::JoinHead& head, std::span<const ReplayedEvent> events) {
  align_items(kept, events);
  const auto& items = kept.items;
  // A body whose head changed starts over with no pieces.
  model::keep_join_head(kept.body, head);
  while (kept.body.pieces < items.size()) {
    const KeptItem& item = items[kept.body.pieces];
    if (!item.piece) return false;
    model::add_input_piece(kept.body, *item.piece);
  }
  return true;
}

std::shared_ptr<KeptItems> kept_for(const std::weak_ptr<db::DatabaseKernel>& database, std::string_view session) {
  if (auto found = kept_items.find(database, session)) return std::move(*found);
  auto made = std::make_shared<KeptItems>();
  kept_items.keep(database, session, made);
  return made;
}

}  // namespace

std::expected<model::PreparedProviderRequest, std::string> journal_epoch_provider_request(
    const db::DbHandle& handle, std::string_view session, const settings::SettingsSnapshot& settings,
    const JournalSession& state, std::span<const ReplayedEvent> events) {
  auto joinable = model::prepare_joinable_provider_request(settings, assemble_epoch_request(state, {}));
  if (!joinable) return std::unexpected(std::move(joinable.error()));
  auto kernel = db::kernel_handle(handle);
  if (*joinable && kernel) {
    const std::shared_ptr<KeptItems> kept = kept_for(*kernel, session);
    std::lock_guard lock(kept->mutex);
    model::JoinHead head = model::join_head(std::move(**joinable));
    if (join_pieces(*kept, head, events)) return model::joined_request(std::move(head), kept->body);
  }
  return model::prepare_provider_request(settings, assemble_epoch_request(state, events), std::nullopt);
}

bool journal_visit_kept_pieces(const db::DbHandle& handle, std::string_view session,
                               std::span<const ReplayedEvent> events,
                               const std::function<void(std::size_t, const model::OpenAiInputPiece*)>& visit) {
  auto kernel = db::kernel_handle(handle);
  if (!kernel) return false;
  auto found = kept_items.find(*kernel, session);
  if (!found) return false;
  KeptItems& kept = **found;
  std::lock_guard lock(kept.mutex);
  align_items(kept, events);
  for (std::size_t i = 0; i < events.size(); ++i) visit(i, kept.items[i].piece ? &*kept.items[i].piece : nullptr);
  return true;
}

}  // namespace morvane::journal

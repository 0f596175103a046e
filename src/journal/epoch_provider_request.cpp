#include "journal/epoch_provider_request.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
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
  std::string payload_hash;
  std::unique_ptr<const model::OpenAiInputPiece> piece;
};

// A session's kept items in seq order. A turn holds the lock while it joins
// them, so the pieces it points at stay put.
struct KeptItems {
  std::mutex mutex;
  std::vector<KeptItem> items;
};

SessionMemo<std::shared_ptr<KeptItems>> kept_items;

KeptItem item_of(const ReplayedEvent& event) {
  auto piece = model::openai_input_piece(event.content);
  return KeptItem{event.seq, event.payload_hash,
                  piece ? std::make_unique<const model::OpenAiInputPiece>(std::move(*piece)) : nullptr};
}

// Brings the kept items in line with `events`: those before the first event
// go (an epoch retains fewer), kept ones that still match stay, and the rest
// are written. Nothing when some event has no piece.
std::optional<std::vector<const model::OpenAiInputPiece*>> pieces_of(KeptItems& kept,
                                                                     std::span<const ReplayedEvent> events) {
  auto& items = kept.items;
  if (!events.empty()) {
    const auto first = std::ranges::lower_bound(items, events.front().seq, {}, &KeptItem::seq);
    items.erase(items.begin(), first);
  }
  std::size_t i = 0;
  while (i < events.size() && i < items.size() && items[i].seq == events[i].seq &&
         items[i].payload_hash == events[i].payload_hash)
    ++i;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
  for (; i < events.size(); ++i) items.push_back(item_of(events[i]));
  std::vector<const model::OpenAiInputPiece*> pieces;
  pieces.reserve(items.size());
  for (const KeptItem& item : items) {
    if (!item.piece) return std::nullopt;
    pieces.push_back(item.piece.get());
  }
  return pieces;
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
    if (auto pieces = pieces_of(*kept, events)) return model::join_input_items(std::move(**joinable), *pieces);
  }
  return model::prepare_provider_request(settings, assemble_epoch_request(state, events), std::nullopt);
}

}  // namespace morvane::journal

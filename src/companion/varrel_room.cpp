/*
 * Keeps the paired room as JSON text under one fixed key of the secret store. A room is checked,
 * encoded and then upserted, while reading looks the text up and decodes it.
 */
#include "companion/varrel_room.hpp"

#include <fmt/format.h>

#include "secrets/secret_store.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::companion {

// Read, store and delete share this key. Changing a part of it would put an already stored room
// out of reach.
secrets::SecretKey varrel_room_secret_key() {
  return secrets::SecretKey{"varrel", "desktop", "room", std::nullopt, "active_room"};
}

// Sizes count bytes: a token of 31 is refused and one of 32 accepted, while a code hash of 63 or
// 65 is refused.
bool varrel_room_is_valid(const VarrelRoomRecord& room) {
  return !trim_unicode_whitespace(room.room_id).empty() && room.room_token.size() >= kVarrelCredentialMinBytes &&
         room.key.size() >= kVarrelCredentialMinBytes && room.code_hash.size() == kVarrelCodeHashBytes;
}

std::expected<std::optional<VarrelRoomRecord>, std::string> read_active_varrel_room(const secrets::SecretStore& store) {
  auto text = secrets::secret_lookup(store, varrel_room_secret_key());
  if (!text) return std::unexpected(std::move(text.error()));
  // No stored room is a success without a value, unlike text that does not decode.
  if (!*text) return std::nullopt;
  auto room = json::from_json_text<VarrelRoomRecord>(**text);
  if (!room) return std::unexpected(fmt::format(fmt::runtime(kStoredVarrelRoomInvalid), room.error()));
  return std::move(*room);
}

std::expected<void, std::string> store_active_varrel_room(const secrets::SecretStore& store,
                                                          const VarrelRoomRecord& room) {
  if (!varrel_room_is_valid(room)) return std::unexpected(std::string(kVarrelRoomInvalid));
  auto text = json::to_json_string(room);
  if (!text) return std::unexpected(fmt::format(fmt::runtime(kVarrelRoomEncodeFailed), text.error()));
  auto stored = secrets::secret_upsert(store, varrel_room_secret_key(), *text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<void, std::string> delete_active_varrel_room(const secrets::SecretStore& store) {
  return secrets::secret_delete(store, varrel_room_secret_key());
}

}  // namespace morvane::companion

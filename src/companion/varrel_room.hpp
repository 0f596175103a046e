#pragma once

// The active companion room. Its record holds the room's token and key, so it
// lives only as one secret of the credential store, never in the database, a
// log or an error text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_ref.hpp"
#include "utils/json/record.hpp"

namespace morvane::secrets {
class SecretStore;
}

namespace morvane::companion {

inline constexpr std::string_view kVarrelRoomInvalid = "Varrel room credentials are invalid.";
inline constexpr const char* kStoredVarrelRoomInvalid = "Stored Varrel room is invalid: {}";
inline constexpr const char* kVarrelRoomEncodeFailed = "Could not encode Varrel room: {}";

// The least lengths of a room's credentials, in bytes of their UTF-8 text.
inline constexpr std::size_t kVarrelCredentialMinBytes = 32;
inline constexpr std::size_t kVarrelCodeHashBytes = 64;

struct VarrelRoomRecord {
  std::string room_id;
  std::string room_token;
  std::string key;
  std::string code_hash;
  std::string created_at;

  bool operator==(const VarrelRoomRecord&) const = default;
};

inline auto json_record(json::Of<VarrelRoomRecord>) {
  return json::record<VarrelRoomRecord>("VarrelRoomRecord", json::field(&VarrelRoomRecord::room_id, "roomId"),
                                        json::field(&VarrelRoomRecord::room_token, "roomToken"),
                                        json::field(&VarrelRoomRecord::key, "key"),
                                        json::field(&VarrelRoomRecord::code_hash, "codeHash"),
                                        json::field(&VarrelRoomRecord::created_at, "createdAt"))
      .secret();
}

// owner_type "varrel", owner_id "desktop", kind "room", no provider, label "active_room".
secrets::SecretKey varrel_room_secret_key();

// Whether a room may be stored: an id other than white space, token and key
// of at least 32 bytes, a code hash of exactly 64 bytes.
bool varrel_room_is_valid(const VarrelRoomRecord& room);

// Blocking; they run on the blocking pool. The read stamps the secret's last
// use and gives nothing when no room (or a blank value) is stored.
std::expected<std::optional<VarrelRoomRecord>, std::string> read_active_varrel_room(const secrets::SecretStore& store);
// Replaces the stored room; a refused room leaves the earlier one as it was.
std::expected<void, std::string> store_active_varrel_room(const secrets::SecretStore& store,
                                                          const VarrelRoomRecord& room);
// Forgets the room; nothing stored is no failure.
std::expected<void, std::string> delete_active_varrel_room(const secrets::SecretStore& store);

}  // namespace morvane::companion

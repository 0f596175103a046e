/*
 * Exercises upsert, lookup, listing and deletion of internal tool connection rows on the database
 * that the ConnectionsTest fixture supplies. The first test takes one provider and service pair
 * through insert, update, a conflicting id, JSON output and deletion. The second inserts four
 * pairs out of order, then damages the scopes column with raw SQL to see which reads fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "connections/internal_tool_connection.hpp"
#include "connections_fixture.hpp"
#include "utils/json/codec.hpp"

namespace morvane::connections::testing {
namespace {

// Leaves id unset, so a repeated upsert has to find its row by provider and service.
InternalToolConnectionUpsert web_upsert(std::optional<std::string> metadata) {
  return {.provider = "web", .service = "web", .status = "connected", .scope_profile = "brave",
          .granted_scopes_json = "[]", .metadata_json = std::move(metadata)};
}

using InternalToolConnectionTest = ConnectionsTest;

TEST_F(InternalToolConnectionTest, UpsertFindsTheRowOfItsPairAndKeepsIdAndCreationTime) {
  auto first = internal_tools_upsert(db(), web_upsert(R"({"fetchEnabled":true})"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->starts_with("internal-tool-")) << *first;
  auto stored = internal_tools_get(db(), "web", "web");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->created_at, (*stored)->updated_at);

  // Without the pause both writes could carry the same timestamp, and the updated_at comparison
  // below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Absent metadata clears the stored value instead of keeping it, as the metadata_json check
  // below pins.
  auto second = internal_tools_upsert(db(), web_upsert(std::nullopt));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  auto again = internal_tools_get_by_id(db(), *first);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->created_at, (*stored)->created_at);
  EXPECT_NE((*again)->updated_at, (*stored)->updated_at);
  EXPECT_FALSE((*again)->metadata_json.has_value());

  // Another id for a pair that has a row breaks the unique index.
  auto other = web_upsert(std::nullopt);
  other.id = "internal-tool-other";
  EXPECT_FALSE(internal_tools_upsert(db(), other).has_value());
  auto list = internal_tools_list(db());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);

  // Every key is written, absent values as null, scopes as a list.
  const auto written = nlohmann::json::parse(morvane::json::to_json_text((*list)[0]));
  EXPECT_EQ(written.size(), 16u);
  EXPECT_TRUE(written["lastError"].is_null());
  EXPECT_EQ(written["grantedScopes"], nlohmann::json::array());

  // Deleting an unknown id counts as success, so a caller can't use the result to learn whether a
  // row existed.
  EXPECT_TRUE(internal_tools_delete(db(), "no-such-id").has_value());
  EXPECT_TRUE(internal_tools_delete(db(), *first).has_value());
  EXPECT_TRUE(internal_tools_list(db())->empty());
}

TEST_F(InternalToolConnectionTest, ListIsOrderedAndFailsWholeOnABadScopesColumn) {
  for (const auto& [provider, service] : std::vector<std::pair<std::string, std::string>>{
           {"web", "web"}, {"google", "google_drive"}, {"browser", "browser"}, {"google", "gmail"}}) {
    auto upsert = web_upsert(std::nullopt);
    upsert.provider = provider;
    upsert.service = service;
    // Absent scopes must read back as an empty list, which the check on the first row confirms.
    upsert.granted_scopes_json = std::nullopt;
    ASSERT_TRUE(internal_tools_upsert(db(), upsert).has_value());
  }
  auto list = internal_tools_list(db());
  ASSERT_TRUE(list.has_value()) << list.error();
  std::vector<std::string> order;
  for (const auto& row : *list) order.push_back(row.provider + "/" + row.service);
  // Sorted by provider, then service: google/gmail was inserted last yet comes before
  // google/google_drive.
  EXPECT_EQ(order, (std::vector<std::string>{"browser/browser", "google/gmail", "google/google_drive", "web/web"}));
  EXPECT_TRUE((*list)[0].granted_scopes.empty());

  // Valid JSON, but an object instead of a list. This one row fails the whole listing, while a
  // lookup of the web row still succeeds.
  exec("UPDATE internal_tool_connections SET granted_scopes_json = '{\"a\":1}' WHERE service = 'gmail'");
  EXPECT_FALSE(internal_tools_list(db()).has_value());
  auto web = internal_tools_get(db(), "web", "web");
  EXPECT_TRUE(web.has_value());
  // The X'' literal stores a blob, so the read is refused for the column's type and the error
  // names the column.
  exec("UPDATE internal_tool_connections SET granted_scopes_json = X'5B5D' WHERE service = 'web'");
  auto typed = internal_tools_get(db(), "web", "web");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error(), "Invalid column type Blob at index: 5, name: granted_scopes_json");
}

}  // namespace
}  // namespace morvane::connections::testing

/*
 * Checks which Google tools the stored connections offer and how a tool call is vetted before it
 * reaches Google. The fixture sends the four Google APIs to one fake server, and row() stores a
 * connection with a token that server knows. One test reads the catalog as rows change; the other
 * runs tools directly and compares error texts, using the fake's request log to show whether a
 * call went out.
 */
#include <gtest/gtest.h>

#include <string>

#include "connections/connected_tool_executor.hpp"
#include "connections/google_tool_catalog.hpp"
#include "connections/internal_tool_connection.hpp"
#include "connections/oauth_token_secrets.hpp"
#include "connections_fixture.hpp"
#include "net/service_endpoints.hpp"
#include "web/fake_google_api.hpp"

namespace morvane::connections::testing {
namespace {

using web::testing::FakeGoogleApi;
using web::testing::kApiToken;

class GoogleToolCatalogTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    using endpoints::OutsideService;
    for (auto api : {OutsideService::GoogleDrive, OutsideService::Gmail, OutsideService::GoogleDocs,
                     OutsideService::GoogleSheets})
      ASSERT_TRUE(endpoints::set_service_origin_for_tests(api, api_.base_url()));
  }
  // Origins are shared by the whole process and must not outlive the fake server they point to.
  void TearDown() override {
    endpoints::reset_service_origins_for_tests();
    ConnectionsTest::TearDown();
  }

  // Storing a service again replaces its earlier row, which the tests use to change scopes midway.
  // No expiry is set, so the token is used as it stands and no refresh is tried.
  std::string row(const std::string& service, const std::string& status = "connected",
                  const std::string& profile = "read", const std::string& scopes = "[]") {
    auto id = internal_tools_upsert(db(), {.provider = "google", .service = service, .status = status,
                                           .scope_profile = profile, .granted_scopes_json = scopes});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(store_oauth_tokens(store(), *id, {kApiToken, std::nullopt, std::nullopt, std::nullopt}).has_value());
    return *id;
  }

  // Ids in catalog order. An error fails the test and yields an empty list instead of reading a
  // value that is not there.
  std::vector<std::string> offered() {
    auto tools = google_tool_definitions(service());
    EXPECT_TRUE(tools.has_value()) << tools.error();
    std::vector<std::string> ids;
    for (const auto& tool : tools.value_or(std::vector<tools::ToolDescriptor>{})) ids.push_back(tool.id);
    return ids;
  }

  FakeGoogleApi api_;
};

TEST_F(GoogleToolCatalogTest, ConnectedRowsOfferTheirFamiliesInOrder) {
  EXPECT_TRUE(offered().empty());
  // Neither row may offer tools: calendar has no tool family, and the status 'Connected' differs
  // from 'connected' by case.
  row("calendar");
  row("gmail", "Connected");
  EXPECT_TRUE(offered().empty());
  row("gmail");
  const std::string drive = row("google_drive");
  EXPECT_EQ(offered(), (std::vector<std::string>{
                           "internal.gmail.latest_messages", "internal.gmail.list_labels",
                           "internal.gmail.search_messages", "internal.gmail.get_message", "internal.gmail.get_thread",
                           "internal.google_drive.get_document", "internal.google_drive.search_document",
                           "internal.google_drive.read_document_chunk", "internal.google_drive.get_spreadsheet",
                           "internal.google_drive.get_sheet_values", "internal.google_drive.get_about",
                           "internal.google_drive.search_files", "internal.google_drive.get_file"}));
  // A granted write scope is enough to add the two write tools, even under the read profile: 5
  // Gmail tools and 8 Drive tools become 15.
  row("google_drive", "connected", "read", R"(["https://www.googleapis.com/auth/documents"])");
  const auto with_docs = offered();
  ASSERT_EQ(with_docs.size(), 15u);
  // The write tools sit between get_sheet_values and get_about, not at the end, so they take
  // places 10 and 11.
  EXPECT_EQ(with_docs[10], "internal.google_drive.append_document_text");
  EXPECT_EQ(with_docs[11], "internal.google_drive.update_sheet_values");
  // The scope must match as a whole. This one merely begins like the write scope, so the count
  // falls back to 13.
  row("google_drive", "connected", "read", R"(["https://www.googleapis.com/auth/documents.readonly"])");
  EXPECT_EQ(offered().size(), 13u);

  const auto tools = google_tool_definitions(service()).value();
  // Places follow the order checked above: 1 is list_labels, 2 is search_messages and 3 is
  // get_message.
  const auto& labels = tools[1];
  EXPECT_EQ(labels.effect, "read_only");
  EXPECT_TRUE(labels.concurrency_safe);
  EXPECT_FALSE(labels.exclusive);
  EXPECT_EQ(labels.name, labels.id);
  EXPECT_EQ(tools[2].input_schema["properties"]["maxResults"],
            nlohmann::json({{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}));
  EXPECT_EQ(tools[3].input_schema["required"], nlohmann::json({"messageId"}));
}

TEST_F(GoogleToolCatalogTest, ArgumentsAreCheckedAfterTheGateInTheirOrder) {
  // fileId is absent too, yet the connection error wins, so the gate comes before the argument
  // checks.
  EXPECT_EQ(run_internal_tool(service(), "internal.google_drive.get_file", nlohmann::json::object()).error(),
            "Google Drive is not connected.");
  row("google_drive");
  row("gmail");
  struct Case {
    std::string id;
    nlohmann::json arguments;
    std::string error;
  };
  // The first bad argument in the tool's own order is the one reported: with documentId and query
  // both numbers, documentId is named. A wrong type or a blank query counts as absent, and an
  // array of arguments has no fields at all. chunkIndex must be a non-negative integer, so even
  // 5.0 is refused. A null values is present, so it gets the shape error instead. Unknown ids must
  // match exactly, including case.
  const Case cases[] = {
      {"internal.google_drive.get_file", nlohmann::json::array({"x"}), "fileId is required."},
      {"internal.google_drive.search_document", {{"documentId", 1}, {"query", 2}}, "documentId is required."},
      {"internal.google_drive.search_document", {{"documentId", "d"}}, "query is required."},
      {"internal.google_drive.search_document", {{"documentId", "d"}, {"query", " "}}, "query is required."},
      {"internal.google_drive.read_document_chunk", {{"documentId", "d"}, {"chunkIndex", -1}}, "chunkIndex is required."},
      {"internal.google_drive.read_document_chunk", {{"documentId", "d"}, {"chunkIndex", 5.0}}, "chunkIndex is required."},
      {"internal.google_drive.append_document_text", {{"documentId", "d"}}, "text is required."},
      {"internal.google_drive.get_spreadsheet", nlohmann::json::object(), "spreadsheetId is required."},
      {"internal.google_drive.get_sheet_values", {{"spreadsheetId", "s"}}, "sheetName is required."},
      {"internal.google_drive.update_sheet_values", {{"spreadsheetId", "s"}}, "range is required."},
      {"internal.google_drive.update_sheet_values", {{"spreadsheetId", "s"}, {"range", "A1"}}, "values is required."},
      {"internal.google_drive.update_sheet_values", {{"spreadsheetId", "s"}, {"range", "A1"}, {"values", nullptr}},
       "values must be a two-dimensional array."},
      {"internal.gmail.get_thread", {{"threadId", false}}, "threadId is required."},
      {"internal.gmail.get_message", {{"messageId", 42}}, "messageId is required."},
      {"internal.gmail.latest_message", nlohmann::json::object(), "Internal tool 'internal.gmail.latest_message' is not implemented."},
      {"Internal.gmail.get_message", nlohmann::json::object(), "Internal tool 'Internal.gmail.get_message' is not implemented."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_internal_tool(service(), c.id, c.arguments).error(), c.error) << c.id << " " << c.arguments;
  // Every refusal above happened before anything was sent.
  EXPECT_EQ(api_.request_count(), 0u);

  // Absent and wrong-kind optional arguments take their defaults; an empty id is sent as it is.
  api_.reply("GET", "/drive/v3/about", 200, R"({"kind":"drive#about"})");
  EXPECT_EQ(run_internal_tool(service(), "internal.google_drive.get_about", nlohmann::json::array()), nlohmann::json({{"kind", "drive#about"}}));
  api_.reply("GET", "/gmail/v1/users/me/messages", 200, R"({"resultSizeEstimate":0})");
  // An out-of-range -3 is replaced by the default 10, not raised to the schema's minimum of 1.
  ASSERT_TRUE(run_internal_tool(service(), "internal.gmail.search_messages", {{"maxResults", -3}}).has_value());
  EXPECT_EQ(api_.requests().back().target, "/gmail/v1/users/me/messages?q=&maxResults=10");
  // An empty messageId is still a string and passes the check, unlike the blank query above; the
  // refusal comes from the server.
  EXPECT_TRUE(run_internal_tool(service(), "internal.gmail.get_message", {{"messageId", ""}}).error().starts_with("HTTP 404"));
  EXPECT_EQ(api_.requests().back().path, "/gmail/v1/users/me/messages/");
}

}  // namespace
}  // namespace morvane::connections::testing

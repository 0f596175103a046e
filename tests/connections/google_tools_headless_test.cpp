/*
 * Runs the whole program with Google accounts signed in and checks what its model sees. A scripted
 * model asks for a tool, the program fetches a token and calls the fake Google API, and the result
 * comes back in the next model request, where the test reads it. Sign-in, tool search, approval
 * and restart come from the fixture, while request counts on the fakes show which calls stayed
 * inside the program. Replies must be scripted before the call that uses them.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/headless_program.hpp"
#include "google_tools_program.hpp"
#include "utils/base64.hpp"

namespace morvane::connections::testing::google_tools_headless_test {
namespace {

using nlohmann::json;
using web::testing::document_of;
using web::testing::kApiToken;
using web::testing::paragraph;

// The defaults describe a healthy account: an hour of life and a refresh token. Tests shorten the
// life or pass no refresh token to force the other paths.
Grant grant(std::string scope, std::optional<std::int64_t> expires_in = 3600,
            std::optional<std::string> refresh = std::string(kRefreshToken)) {
  return {.access_token = kApiToken, .expires_in = expires_in, .refresh_token = std::move(refresh),
          .scope = std::move(scope)};
}

// Gmail carries body data as unpadded base64url, so the text is encoded the same way here.
json text_part(const std::string& mime, const std::string& text) {
  return {{"mimeType", mime}, {"body", {{"data", base64url_encode_unpadded(text)}}}};
}

TEST_F(GoogleToolsHeadlessTest, ConnectedAccountsOfferTheirToolFamilies) {
  EXPECT_TRUE(search("internal.gmail.").empty());
  sign_in("gmail", "read", grant(kGmailScopes));
  // search() gathers ids in a sorted set, so this order is alphabetical and not the catalog's.
  EXPECT_EQ(search("internal.gmail."),
            (std::vector<std::string>{"internal.gmail.get_message", "internal.gmail.get_thread",
                                      "internal.gmail.latest_messages", "internal.gmail.list_labels",
                                      "internal.gmail.search_messages"}));

  struct Case {
    std::string profile;
    std::string scopes;
    std::size_t drive_tools;
  };
  // The two write tools appear through either route: the write profile with read scopes, or the
  // read profile with one write scope granted. Signing in again replaces the account, so the
  // counts do not add up from case to case.
  const Case cases[] = {
      {"read", kDriveReadScopes, 8},
      {"write", kDriveReadScopes, 10},
      {"read", std::string(kDriveReadScopes) + " https://www.googleapis.com/auth/spreadsheets", 10},
  };
  for (const auto& c : cases) {
    sign_in("google_drive", c.profile, grant(c.scopes));
    const auto found = search("internal.google_drive.");
    EXPECT_EQ(found.size(), c.drive_tools) << c.profile << " " << c.scopes;
    const bool writes = std::ranges::find(found, "internal.google_drive.update_sheet_values") != found.end();
    EXPECT_EQ(writes, c.drive_tools == 10);
  }

  // The rows stay but are no longer connected. The prefix internal.g covers both Gmail and Drive.
  restart_with("UPDATE internal_tool_connections SET status = 'disabled' WHERE provider = 'google'");
  EXPECT_TRUE(search("internal.g").empty());
}

TEST_F(GoogleToolsHeadlessTest, GmailCallsGetAFreshTokenAndCompactSummaries) {
  // 29 seconds of life left: one refresh before the first call, none after.
  sign_in("gmail", "read", grant(kGmailScopes, 29));
  // sign_in() registered just the first token with the API fake, so the refreshed one must be
  // accepted as well or the call would be refused.
  api_.accept_token("at-refreshed-1");
  oauth_.enqueue_token_reply(ScriptedResponse::json(200, R"({"access_token":"at-refreshed-1","expires_in":3600})"));
  // The HTML part comes first and the plain part is one character over the limit, so the result
  // shows that plain text is preferred and that 4001 characters are cut to 4000.
  json html_first = {{"mimeType", "multipart/alternative"},
                     {"parts", json::array({text_part("text/html", "<p>short</p>"),
                                            text_part("text/plain", std::string(4001, 'p'))})}};
  api_.message("m1", json({{"id", "m1"}, {"payload", html_first}}).dump());
  const json message = structured_result(call("internal.gmail.get_message", {{"messageId", "m1"}}));
  EXPECT_EQ(message["body"], json({{"mimeType", "text/plain"}, {"returnedChars", 4000},
                                   {"text", std::string(4000, 'p')}, {"truncated", true}}));
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(api_.requests().back().header("authorization"), "Bearer at-refreshed-1");
  EXPECT_EQ(api_.requests().back().target, "/gmail/v1/users/me/messages/m1?format=full");

  // A bad argument must cost neither an API request nor a refresh.
  const std::size_t seen = api_.request_count();
  EXPECT_EQ(tool_error(call("internal.gmail.get_message", {{"messageId", 42}})), "messageId is required.");
  EXPECT_EQ(api_.request_count(), seen);
  EXPECT_EQ(refreshes(), 1u);

  json refs = json::array();
  for (int i = 0; i < 20; ++i) {
    refs.push_back({{"id", fmt::format("l{}", i)}});
    api_.message(fmt::format("l{}", i), json({{"id", fmt::format("l{}", i)}}).dump());
  }
  api_.reply("GET", "/gmail/v1/users/me/messages", 200, json({{"messages", refs}}).dump());
  // The listing succeeds and the fourth message fails. Messages are fetched one at a time in
  // order, so there are 5 requests: the list, then l0, l1, l2 and l3. The remaining 16 are not
  // asked for, and the messages already read are not returned.
  api_.reply("GET", "/gmail/v1/users/me/messages/l3", 404, "gone");
  EXPECT_EQ(tool_error(call("internal.gmail.latest_messages", json::object())), "HTTP 404: gone");
  EXPECT_EQ(api_.request_count(), seen + 5);

  json thread_messages = json::array();
  for (int i = 0; i < 3; ++i) thread_messages.push_back({{"id", fmt::format("t{}", i)}});
  api_.reply("GET", "/gmail/v1/users/me/threads/th", 200, json({{"id", "th"}, {"messages", thread_messages}}).dump());
  const json thread = structured_result(call("internal.gmail.get_thread", {{"threadId", "th"}}));
  EXPECT_EQ(thread["messageCount"], 3);
  EXPECT_EQ(thread["note"],
            "Payload is compacted: transport/authentication headers, raw MIME parts, and base64 bodies are omitted.");

  // A header without a value fails the whole message; it is not skipped.
  api_.message("bad", R"({"id":"bad","payload":{"headers":[{"name":"From"}]}})");
  EXPECT_TRUE(tool_error(call("internal.gmail.get_message", {{"messageId", "bad"}})).starts_with("missing field `value`"));

  // Signed in again with an expired token and no refresh token.
  sign_in("gmail", "read", grant(kGmailScopes, 0, std::nullopt));
  // The refresh token from the first sign-in is not reused, so nothing can renew the new grant and
  // the refresh count stays at 1.
  EXPECT_EQ(tool_error(call("internal.gmail.get_message", {{"messageId", "m1"}})), "Gmail requires reconnect.");
  EXPECT_EQ(refreshes(), 1u);
}

// Removes the account while a run is waiting for its model, so a tool that was on offer when the
// run began is called after its connection has gone.
TEST_F(GoogleToolsHeadlessTest, AGmailCallAfterTheAccountWasRemovedIsRefusedByTheGate) {
  const std::string id = sign_in("gmail", "read", grant(kGmailScopes));
  const std::string conversation = program_->new_conversation();
  // Marked before the message is sent, so that the completion event cannot be missed.
  const std::size_t from = program_->mark();
  // The held reply keeps the run open until it is released. Its messageId is wrong as well, so the
  // error seen at the end shows that the connection is checked before the arguments.
  model_.enqueue(tool_call_reply("internal.gmail.get_message", {{"messageId", 42}}, "call_held").held());
  model_.enqueue(answer_reply("Refused"));
  program_->value("send_message", {{"conversationId", conversation}, {"content", "Read"}, {"runConfig", kPlainRun}});
  // The request must have reached the model before the account goes; otherwise the run might start
  // without Gmail tools and test something else.
  ASSERT_TRUE(model_.wait_for_requests(1, app::testing::kBound));
  program_->value("disconnect_internal_tool_connection", {{"id", id}});
  model_.release_held();
  ASSERT_FALSE(program_->wait_progress("completed", "Run completed", from).is_null());
  ASSERT_EQ(model_.request_count(), 2u);
  // Removing the account takes the Gmail tools out of the run's catalog, so
  // the next turn opens a new epoch and carries the refused call as a
  // historical result event rather than as a native call output.
  std::string told = tool_output(model_.requests()[1], "call_held");
  // Looks for the event of this call among the input items. Its first line is a heading and the
  // rest is JSON, whose output replaces the text taken above; items without content or for other
  // calls are passed over.
  for (const auto& item : json::parse(model_.requests()[1].body).value("input", json::array())) {
    const std::string text = item.value("content", json::array()).empty()
                                 ? std::string()
                                 : item["content"][0].value("text", std::string());
    if (!text.starts_with("Historical result event") || text.find("\"callId\":\"call_held\"") == std::string::npos)
      continue;
    told = json::parse(text.substr(text.find('\n') + 1)).value("output", json::object()).dump();
  }
  EXPECT_EQ(tool_error(told), "Gmail is not connected.") << model_.requests()[1].body;
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST_F(GoogleToolsHeadlessTest, DriveSheetsAndDocsCallsReachTheirApis) {
  // Just read scopes are granted here; the write profile is what makes the write tools available.
  sign_in("google_drive", "write", grant(kDriveReadScopes));

  // A slash or question mark in an id must be escaped, or it would split the path or start a
  // query.
  api_.reply("GET", "/drive/v3/files/a%2Fb%3Fc", 200, R"({"id":"a/b?c"})");
  EXPECT_EQ(structured_result(call("internal.google_drive.get_file", {{"fileId", "a/b?c"}})), json({{"id", "a/b?c"}}));
  EXPECT_EQ(api_.requests().back().path, "/drive/v3/files/a%2Fb%3Fc");
  // The body is 1135 characters long, and the error keeps its first 1000, cut as raw text even
  // though that breaks the JSON.
  const std::string refusal = R"({"error":{"code":403,"message":")" + std::string(1100, 'n') + "\"}}";
  api_.reply("GET", "/drive/v3/files", 403, refusal);
  EXPECT_EQ(tool_error(call("internal.google_drive.search_files", json::object())),
            "HTTP 403: " + refusal.substr(0, 1000));
  EXPECT_TRUE(api_.requests().back().target.starts_with("/drive/v3/files?q=&pageSize=10&fields="));

  // Sheets: a bounded, quoted range; paging; refused columns and values.
  json rows = json::array();
  for (int i = 0; i < 200; ++i) rows.push_back({i});
  // The sheet name is quoted with its apostrophe doubled, and the space is escaped in the path.
  // Without other arguments the block starts at A1 and runs to column Z; the 500 rows asked for
  // are capped at 200.
  api_.reply("GET", "/v4/spreadsheets/s%2F1/values/'Bob''s%20list'!A1:Z200", 200, json({{"values", rows}}).dump());
  const json block = structured_result(call("internal.google_drive.get_sheet_values",
                                            {{"spreadsheetId", "s/1"}, {"sheetName", "Bob's list"}, {"rowLimit", 500}}));
  EXPECT_EQ(block["range"], "'Bob''s list'!A1:Z200");
  EXPECT_EQ(block["rowLimit"], 200);
  EXPECT_EQ(block["requestedRowLimit"], 500);
  // A full block of 200 rows means there may be more, so the next page starts at 1 + 200 = 201.
  EXPECT_EQ(block["hasMore"], true);
  EXPECT_EQ(block["nextStartRow"], 201);
  // The three refusals that follow must leave this count unchanged. A column is letters alone, so
  // 'b2' fails.
  const std::size_t seen = api_.request_count();
  EXPECT_EQ(tool_error(call("internal.google_drive.get_sheet_values",
                            {{"spreadsheetId", "s"}, {"sheetName", "T"}, {"startColumn", "b2"}})),
            "Invalid sheet column 'b2'.");
  EXPECT_EQ(tool_error(call("internal.google_drive.update_sheet_values",
                            {{"spreadsheetId", "s"}, {"range", "A1"}, {"values", json::object()}})),
            "values must be a two-dimensional array.");
  EXPECT_EQ(tool_error(call("internal.google_drive.read_document_chunk", {{"documentId", "d"}, {"chunkIndex", 1.5}})),
            "chunkIndex is required.");
  EXPECT_EQ(api_.request_count(), seen);
  api_.reply("PUT", "/v4/spreadsheets/s/values/Sheet1!A1:B1", 200, R"({"updatedCells":2})");
  EXPECT_EQ(structured_result(call("internal.google_drive.update_sheet_values",
                                   {{"spreadsheetId", "s"}, {"range", "Sheet1!A1:B1"}, {"values", {{1, "a"}}}})),
            json({{"updatedCells", 2}}));
  // USER_ENTERED makes Sheets read the values as if typed into a cell, so numbers and formulas are
  // interpreted.
  EXPECT_EQ(api_.requests().back().target, "/v4/spreadsheets/s/values/Sheet1!A1:B1?valueInputOption=USER_ENTERED");

  // Docs: Markdown, chunks, search and append.
  json table = {{"table",
                 {{"tableRows",
                   json::array({{{"tableCells", json::array({{{"content", json::array({paragraph("a")})}},
                                                             {{"content", json::array({paragraph("b")})}}})}},
                                {{"tableCells", json::array({{{"content", json::array({paragraph("c")})}}})}}})}}}};
  api_.document("d", document_of(json::array({paragraph("Alpha\n"), paragraph("Beta\n")})));
  api_.document("t", document_of(json::array({paragraph("abc Abc aBC"), table})));
  const json document = structured_result(call("internal.google_drive.get_document", {{"documentId", "d"}}));
  // Each paragraph loses its own line break, and a blank line is put between paragraphs.
  EXPECT_EQ(document["markdown"], "Alpha\n\nBeta");
  EXPECT_EQ(document["totalChunks"], 1);
  // Chunks count from 0, so with one chunk in total index 1 is already past the end.
  EXPECT_EQ(tool_error(call("internal.google_drive.read_document_chunk", {{"documentId", "d"}, {"chunkIndex", 1}})),
            "Document chunk 1 was not found.");
  const json found =
      structured_result(call("internal.google_drive.search_document", {{"documentId", "t"}, {"query", "ABC"}}));
  // The search ignores case and counts each occurrence, so one paragraph gives three results
  // although none is spelled 'ABC'.
  EXPECT_EQ(found["returnedResults"], 3);
  const json chunk = structured_result(call("internal.google_drive.read_document_chunk", {{"documentId", "t"}, {"chunkIndex", 0}}));
  // The first table row becomes the Markdown header, and the second row, which has one cell, is
  // filled up with an empty one to keep two columns.
  EXPECT_EQ(chunk["markdown"], "abc Abc aBC\n\n| a | b |\n| --- | --- |\n| c |  |");

  json ends = json::array({{{"endIndex", 1}}, paragraph("Hello\n")});
  // The last element's end decides where text is appended. Docs keeps a final line break there, so
  // the insertion goes one place before it: 12 - 1 = 11.
  ends[1]["endIndex"] = 12;
  api_.document("w", document_of(ends));
  api_.reply("POST", "/v1/documents/w:batchUpdate", 200, R"({"documentId":"w"})");
  const std::size_t before_append = api_.request_count();
  EXPECT_EQ(structured_result(call("internal.google_drive.append_document_text", {{"documentId", "w"}, {"text", "abc"}})),
            json({{"documentId", "w"}}));
  const auto requests = api_.requests();
  // An append takes two requests in this order: a read that asks for the end positions alone, then
  // the update built from them.
  ASSERT_EQ(requests.size(), before_append + 2);
  EXPECT_EQ(requests[before_append].target, "/v1/documents/w?fields=body%2Fcontent%2FendIndex");
  EXPECT_EQ(requests[before_append + 1].target, "/v1/documents/w:batchUpdate");
  // The text 'abc' is sent with a line break added to its end.
  EXPECT_EQ(requests[before_append + 1].body,
            R"({"requests":[{"insertText":{"location":{"index":11},"text":"abc\n"}}]})");
}

}  // namespace
}  // namespace morvane::connections::testing::google_tools_headless_test

/*
 * Fetches Gmail lists, messages and threads and reshapes them into small JSON objects. Requests go
 * through gmail_get, which decodes the reply into a record or passes the error text on. Full
 * messages, alone or in a thread, then go through gmail_message_summary, which looks headers up by
 * name and picks one text body from the MIME tree; the latest-messages list uses the lighter
 * metadata form instead. Values a reply lacks become null, so the keys of a result stay the same.
 */
#include "web/google/gmail_tools.hpp"

#include "tools/builtin_definitions.hpp"
#include "utils/base64.hpp"
#include "utils/json/decode_json_body.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "web/google/google_request.hpp"

namespace morvane::web {
namespace {

constexpr std::string_view kMessagesPath = "/gmail/v1/users/me/messages";
constexpr std::string_view kThreadsPath = "/gmail/v1/users/me/threads";

template <class Record>
std::expected<Record, std::string> gmail_get(std::string_view access_token, std::string path,
                                             const QueryPairs& query) {
  auto body = send_google_request(
      google_request("GET", google_url(endpoints::OutsideService::Gmail, path, query), access_token), access_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return morvane::json::decode_json_body<Record>(std::move(*body));
}

std::string one_of(std::string_view collection, std::string_view id) {
  // The id is encoded so that it stays a single path segment: "a/b" becomes "a%2Fb" and cannot
  // reach another resource.
  return std::string(collection) + "/" + percent_encode_unreserved(id);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  // A default-constructed json is null, so the key stays in the result even when the value is
  // absent.
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// Header names are case-insensitive, so both sides are lowered; comparing sizes first spares the
// lowering for names that cannot match. With repeated headers the first one wins, and a missing
// header or payload gives null.
nlohmann::json header(const GmailMessageMetadata& message, std::string_view name) {
  if (!message.payload) return nullptr;
  for (const auto& h : message.payload->headers)
    if (h.name.size() == name.size() && ascii_lower(h.name) == ascii_lower(name)) return h.value;
  return nullptr;
}

// Only the received type is lowered, so wanted must already be lower case.
bool is_mime(const std::optional<std::string>& mime_type, std::string_view wanted) {
  return mime_type && mime_type->size() == wanted.size() && ascii_lower(*mime_type) == wanted;
}

// "<" opens a tag, ">" closes it and stands as one space; references stay.
std::string strip_tags(std::string_view html) {
  std::string out;
  // Each input byte adds at most one output byte, so this reservation is enough.
  out.reserve(html.size());
  bool inside = false;
  for (const char c : html) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      // The space keeps words apart where only tags separated them: "<td>a</td><td>b</td>" gives "
      // a  b ", which the caller then collapses.
      out += ' ';
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

nlohmann::json body_of(const GmailMessageMetadata& message) {
  if (!message.payload) return nullptr;
  std::vector<GmailTextPart> plain, html;
  collect_gmail_text_parts(*message.payload, plain, html);
  // Any plain part beats every HTML part, wherever they stand in the tree; within a kind the first
  // in walk order is taken. The pointer refers into the local vectors, so they must outlive it.
  const GmailTextPart* chosen = !plain.empty() ? &plain.front() : !html.empty() ? &html.front() : nullptr;
  if (chosen == nullptr) return nullptr;
  const std::string_view text = cut_to_scalars(chosen->text, kGmailTextBound);
  // The cut text is a prefix of the part, so a smaller byte size means something was dropped: 4001
  // characters give returnedChars 4000 and truncated true, while exactly 4000 give false.
  const bool truncated = text.size() < chosen->text.size();
  return {{"mimeType", chosen->mime_type},
          {"returnedChars", count_scalars(text)},
          {"text", text},
          {"truncated", truncated}};
}

nlohmann::json label_ids(const GmailMessageMetadata& message) {
  // Starting from array() makes a message without labels yield [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : message.label_ids) out.push_back(id);
  return out;
}

}  // namespace

tools::ToolDescriptor latest_messages_tool_definition() {
  // The 20 in this description has to match maxResults in gmail_latest_messages.
  return tools::read_only_tool_definition(
      "internal.gmail.latest_messages",
      "Fetch the 20 most recent Gmail messages with sender, subject, date, and snippet.",
      {{"type", "object"}, {"additionalProperties", false}});
}

std::expected<nlohmann::json, std::string> gmail_latest_messages(std::string_view access_token) {
  auto list = gmail_get<GmailMessageListResponse>(access_token, std::string(kMessagesPath),
                                                  {{"maxResults", "20"}, {"includeSpamTrash", "false"}});
  if (!list) return std::unexpected(std::move(list.error()));
  nlohmann::json messages = nlohmann::json::array();
  // The list holds only ids, so each message costs one more request, up to 21 in all, one after
  // another. The first failure ends the call and drops the entries already gathered.
  for (const auto& ref : list->messages) {
    auto entry = gmail_message_metadata(access_token, ref.id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    messages.push_back(std::move(*entry));
  }
  // Braced lists are evaluated left to right, so count must stay ahead of the entry that moves
  // messages away.
  return nlohmann::json{{"count", messages.size()},
                        {"messages", std::move(messages)},
                        {"nextPageToken", text_or_null(list->next_page_token)},
                        {"resultSizeEstimate",
                         list->result_size_estimate ? nlohmann::json(*list->result_size_estimate) : nlohmann::json()}};
}

std::expected<nlohmann::json, std::string> gmail_message_metadata(std::string_view access_token,
                                                                  std::string_view message_id) {
  // The repeated metadataHeaders key limits which headers come back; another header read below
  // would be null unless it is also asked for here.
  auto message = gmail_get<GmailMessageMetadata>(access_token, one_of(kMessagesPath, message_id),
                                                 {{"format", "metadata"},
                                                  {"metadataHeaders", "From"},
                                                  {"metadataHeaders", "Subject"},
                                                  {"metadataHeaders", "Date"}});
  if (!message) return std::unexpected(std::move(message.error()));
  return nlohmann::json{{"date", header(*message, "date")},
                        {"from", header(*message, "from")},
                        {"id", message->id},
                        {"internalDate", text_or_null(message->internal_date)},
                        {"labelIds", label_ids(*message)},
                        {"snippet", text_or_null(message->snippet)},
                        {"subject", header(*message, "subject")},
                        {"threadId", text_or_null(message->thread_id)}};
}

std::expected<nlohmann::json, std::string> gmail_get_message(std::string_view access_token,
                                                             std::string_view message_id) {
  auto message =
      gmail_get<GmailMessageMetadata>(access_token, one_of(kMessagesPath, message_id), {{"format", "full"}});
  if (!message) return std::unexpected(std::move(message.error()));
  return gmail_message_summary(std::move(*message));
}

std::expected<nlohmann::json, std::string> gmail_get_thread(std::string_view access_token, std::string_view thread_id) {
  auto thread = gmail_get<GmailThread>(access_token, one_of(kThreadsPath, thread_id), {{"format", "full"}});
  if (!thread) return std::unexpected(std::move(thread.error()));
  nlohmann::json messages = nlohmann::json::array();
  // Moves the messages out one by one; the thread's id and historyId are untouched and still
  // readable below.
  for (auto& message : thread->messages) messages.push_back(gmail_message_summary(std::move(message)));
  return nlohmann::json{{"historyId", text_or_null(thread->history_id)},
                        {"id", thread->id},
                        {"messageCount", messages.size()},
                        {"messages", std::move(messages)},
                        {"note", kGmailThreadNote}};
}

nlohmann::json gmail_message_summary(GmailMessageMetadata message) {
  return nlohmann::json{
      {"body", body_of(message)},
      {"cc", header(message, "cc")},
      {"date", header(message, "date")},
      {"from", header(message, "from")},
      {"headers",
       {{"githubReason", header(message, "x-github-reason")},
        {"listArchive", header(message, "list-archive")},
        {"listId", header(message, "list-id")},
        {"messageId", header(message, "message-id")}}},
      {"id", message.id},
      {"internalDate", text_or_null(message.internal_date)},
      {"labelIds", label_ids(message)},
      {"replyTo", header(message, "reply-to")},
      {"sizeEstimate", message.size_estimate ? nlohmann::json(*message.size_estimate) : nlohmann::json()},
      {"snippet", text_or_null(message.snippet)},
      {"subject", header(message, "subject")},
      {"threadId", text_or_null(message.thread_id)},
      {"to", header(message, "to")}};
}

void collect_gmail_text_parts(const GmailMessagePayload& payload, std::vector<GmailTextPart>& plain,
                              std::vector<GmailTextPart>& html) {
  const bool is_plain = is_mime(payload.mime_type, "text/plain");
  const bool is_html = is_mime(payload.mime_type, "text/html");
  // Containers and parts without inline data add nothing themselves, but their children are still
  // walked below.
  if ((is_plain || is_html) && payload.body && payload.body->data) {
    // A part that does not decode is skipped, so a later usable part can still become the body.
    if (auto text = decode_gmail_body_data(*payload.body->data)) {
      // Tags go first, because the spaces they leave behind are collapsed together with the rest.
      // Reading *payload.mime_type is valid since either flag is true only when it holds a value.
      GmailTextPart part{*payload.mime_type, collapse_whitespace(is_html ? strip_tags(*text) : *text)};
      (is_plain ? plain : html).push_back(std::move(part));
    }
  }
  for (const auto& child : payload.parts) collect_gmail_text_parts(child, plain, html);
}

// Rewrites the URL alphabet into the standard one and pads to a multiple of four before decoding:
// "SGk" becomes "SGk=" and yields "Hi".
std::optional<std::string> decode_gmail_body_data(std::string_view data) {
  std::string standard(data);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = base64_decode(standard);
  // The text ends up in a json string, and nlohmann's dump() throws by default on invalid UTF-8,
  // so such bytes are refused here.
  if (!bytes || !validate_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace morvane::web

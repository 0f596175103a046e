/*
 * Maps Gmail replies onto plain structs and pairs each one with a json_record overload that ties
 * its members to their JSON keys. A message list yields ids, an id leads to one message, and a
 * thread carries its messages in a single reply; headers and text sit in a message's payload tree.
 * What a reply may lack is either std::optional or marked or_default(), so a new member needs both
 * a place in the struct and a field in its record.
 */
#pragma once

// The Gmail API replies the Gmail tools read, with only the members they
// use under the API's own names; other members are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::web {

struct GmailMessageRef {
  std::string id;
};

struct GmailMessageListResponse {
  std::vector<GmailMessageRef> messages;
  std::optional<std::string> next_page_token;
  // The API's own estimate, so it need not equal the length of messages.
  std::optional<std::uint64_t> result_size_estimate;
};

struct GmailHeader {
  std::string name;
  std::string value;
};

struct GmailBody {
  std::optional<std::string> data;  // base64url, as the API sends it
};

// One node of the message's MIME tree; the top node is the message itself.
struct GmailMessagePayload {
  std::optional<std::string> mime_type;
  std::vector<GmailHeader> headers;
  std::optional<GmailBody> body;
  // The struct contains itself through std::vector, which the standard allows while the type is
  // still incomplete; a plain or std::optional member of the same type would not compile here.
  std::vector<GmailMessagePayload> parts;
};

// A message in format metadata or full, also an entry of a thread.
struct GmailMessageMetadata {
  std::string id;
  std::optional<std::string> thread_id;
  std::vector<std::string> label_ids;
  std::optional<std::string> snippet;
  std::optional<std::uint64_t> size_estimate;
  // The API sends this 64-bit millisecond timestamp as a JSON string, so it stays text, while
  // sizeEstimate arrives as a number.
  std::optional<std::string> internal_date;
  std::optional<GmailMessagePayload> payload;
};

struct GmailThread {
  std::string id;
  // Also a 64-bit number that the API sends as a JSON string.
  std::optional<std::string> history_id;
  std::vector<GmailMessageMetadata> messages;
};

inline auto json_record(json::Of<GmailMessageRef>) {
  return json::record<GmailMessageRef>("GmailMessageRef", json::field(&GmailMessageRef::id, "id"));
}

inline auto json_record(json::Of<GmailMessageListResponse>) {
  // The API leaves out the messages key when nothing matches, hence or_default() on the vector;
  // the other two members show absence by being empty optionals.
  return json::record<GmailMessageListResponse>(
      "GmailMessageListResponse", json::field(&GmailMessageListResponse::messages, "messages").or_default(),
      json::field(&GmailMessageListResponse::next_page_token, "nextPageToken"),
      json::field(&GmailMessageListResponse::result_size_estimate, "resultSizeEstimate"));
}

inline auto json_record(json::Of<GmailHeader>) {
  return json::record<GmailHeader>("GmailHeader", json::field(&GmailHeader::name, "name"),
                                   json::field(&GmailHeader::value, "value"));
}

inline auto json_record(json::Of<GmailBody>) {
  return json::record<GmailBody>("GmailBody", json::field(&GmailBody::data, "data"));
}

inline auto json_record(json::Of<GmailMessagePayload>) {
  return json::record<GmailMessagePayload>(
      "GmailMessagePayload", json::field(&GmailMessagePayload::mime_type, "mimeType"),
      json::field(&GmailMessagePayload::headers, "headers").or_default(),
      json::field(&GmailMessagePayload::body, "body"),
      json::field(&GmailMessagePayload::parts, "parts").or_default());
}

inline auto json_record(json::Of<GmailMessageMetadata>) {
  return json::record<GmailMessageMetadata>(
      "GmailMessageMetadata", json::field(&GmailMessageMetadata::id, "id"),
      json::field(&GmailMessageMetadata::thread_id, "threadId"),
      json::field(&GmailMessageMetadata::label_ids, "labelIds").or_default(),
      json::field(&GmailMessageMetadata::snippet, "snippet"),
      json::field(&GmailMessageMetadata::size_estimate, "sizeEstimate"),
      json::field(&GmailMessageMetadata::internal_date, "internalDate"),
      json::field(&GmailMessageMetadata::payload, "payload"));
}

inline auto json_record(json::Of<GmailThread>) {
  return json::record<GmailThread>("GmailThread", json::field(&GmailThread::id, "id"),
                                   json::field(&GmailThread::history_id, "historyId"),
                                   json::field(&GmailThread::messages, "messages").or_default());
}

}  // namespace morvane::web

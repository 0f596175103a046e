/*
 * Maps five read operations to GET requests through google_api_get, which adds the token, sends
 * the request and parses the reply. Nothing here checks arguments or follows nextPageToken. The
 * Drive calls name the fields they want, so a caller that needs another member must add it to that
 * list.
 */
#include "web/google/google_drive_requests.hpp"

#include <nlohmann/json.hpp>

#include "web/google/google_request.hpp"

namespace morvane::web {

using endpoints::OutsideService;

std::expected<nlohmann::json, std::string> drive_get_about(std::string_view access_token) {
  return google_api_get(access_token, OutsideService::GoogleDrive, "/drive/v3/about",
                        {{"fields", "user,storageQuota,kind"}});
}

// The query needs no escaping by the caller, because google_url form-encodes the pairs. page_size
// goes out as given, without a clamp.
std::expected<nlohmann::json, std::string> drive_search_files(std::string_view access_token, const std::string& query,
                                                              std::uint64_t page_size) {
  return google_api_get(access_token, OutsideService::GoogleDrive, "/drive/v3/files",
                        {{"q", query},
                         {"pageSize", std::to_string(page_size)},
                         {"fields", "files(id,name,mimeType,modifiedTime,webViewLink,iconLink),nextPageToken"}});
}

// google_url takes its path as already encoded, so the id is encoded here to stay a single
// segment.
std::expected<nlohmann::json, std::string> drive_get_file(std::string_view access_token, std::string_view file_id) {
  return google_api_get(access_token, OutsideService::GoogleDrive,
                        "/drive/v3/files/" + percent_encode_path_segment(file_id),
                        {{"fields", "id,name,mimeType,modifiedTime,owners,webViewLink,iconLink,size"}});
}

std::expected<nlohmann::json, std::string> gmail_list_labels(std::string_view access_token) {
  return google_api_get(access_token, OutsideService::Gmail, "/gmail/v1/users/me/labels", {});
}

std::expected<nlohmann::json, std::string> gmail_search_messages(std::string_view access_token,
                                                                 const std::string& query, std::uint64_t max_results) {
  return google_api_get(access_token, OutsideService::Gmail, "/gmail/v1/users/me/messages",
                        {{"q", query}, {"maxResults", std::to_string(max_results)}});
}

}  // namespace morvane::web

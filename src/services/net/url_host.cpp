/*
 * Takes the host out of a URL with libcurl's URL API and returns it in lower case, keeping a URL
 * without a host apart from one that fails to parse.
 */
#include "services/net/url_host.hpp"

#include <curl/curl.h>

#include <memory>

#include "utils/text.hpp"

namespace morvane::net {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

std::expected<std::string, std::string> url_host(std::string_view url, bool accept_any_scheme) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // curl_url_set needs a null-terminated string, which a string_view does not promise.
  const std::string text(url);
  const unsigned flags = accept_any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  if (const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags); set != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(set)));
  char* host = nullptr;
  const CURLUcode got = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  if (got == CURLUE_NO_HOST) return std::string();
  if (got != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(got)));
  // libcurl allocates the host text, so the lower-cased copy is taken before curl_free releases
  // it.
  std::string result = ascii_lower(host);
  curl_free(host);
  return result;
}

}  // namespace morvane::net

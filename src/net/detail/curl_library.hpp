#pragma once

#include <curl/curl.h>

#include <cstdio>

#include <expected>
#include <string>

namespace morvane::net {

// libcurl and the many libraries under it (TLS, Kerberos, LDAP, SSH...) live
// in a module of the program, loaded on the first request or URL parsed, so
// that a start that sends nothing maps none of them.
inline constexpr const char* kNetModuleFileName = "libmorvane_net.so";
inline constexpr const char* kNetModuleEntry = "morvane_net_curl_library";
// Every request and URL parse fails with this when the module is missing.
inline constexpr const char* kNetModuleMissing = "The network module could not be loaded: {}";

// The libcurl calls the program makes, as the module hands them out.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  CURLcode (*easy_pause)(CURL* easy, int bitmask);
  void (*easy_cleanup)(CURL* easy);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart what, const char* part, unsigned int flags);
  CURLUcode (*url_get)(CURLU* url, CURLUPart what, char** part, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
  void (*free)(void* pointer);
  CURLU* (*url_dup)(CURLU* url);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  void (*easy_reset)(CURL* easy);
  // OpenSSL, which libcurl brings into the module: its initialisation (which
  // registers its exit handler) and the extra authorities of test builds.
  void (*tls_init)();
  // The next PEM certificate of `file` (an X509), null at its end.
  void* (*read_pem_certificate)(FILE* file);
  void (*free_certificate)(void* certificate);
  // Adds a certificate to the trust store of a TLS context libcurl made.
  void (*trust_certificate)(void* ssl_ctx, void* certificate);
};
using NetModuleEntry = const CurlLibrary* (*)();

// The module's table, loaded once and kept (curl_global_init already run);
// the error is kNetModuleMissing with the reason, and a later call tries
// again.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace morvane::net

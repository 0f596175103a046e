// The net module: libcurl's entry points for the program, which loads this
// module on its first request.
#include "net/detail/curl_library.hpp"

namespace {

const morvane::net::CurlLibrary kLibrary = {
    &curl_global_init,      &curl_easy_init,          &curl_easy_setopt,        &curl_easy_getinfo,
    &curl_easy_pause,       &curl_easy_cleanup,       &curl_easy_strerror,      &curl_multi_init,
    &curl_multi_add_handle, &curl_multi_remove_handle, &curl_multi_perform,     &curl_multi_poll,
    &curl_multi_wakeup,     &curl_multi_info_read,    &curl_slist_append,       &curl_slist_free_all,
    &curl_url,              &curl_url_cleanup,        &curl_url_set,            &curl_url_get,
    &curl_url_strerror,     &curl_free,               &curl_url_dup,            &curl_multi_cleanup,
    &curl_easy_reset,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const morvane::net::CurlLibrary* morvane_net_curl_library() {
  return &kLibrary;
}

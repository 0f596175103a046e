// The net module: libcurl's entry points for the program, which loads this
// module on its first request.
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/detail/curl_library.hpp"

namespace {

// Gathers libcurl's functions and a few OpenSSL helpers in one constant table, reached through a
// single exported function. The helpers pass certificates and TLS contexts as void pointers, so
// callers need no OpenSSL types.
void tls_init() { OPENSSL_init_crypto(0, nullptr); }

// Each call reads the next certificate from the file's position; null means the end or a failed
// read, which ends the caller's loop.
void* read_pem_certificate(FILE* file) { return PEM_read_X509(file, nullptr, nullptr, nullptr); }

void free_certificate(void* certificate) { X509_free(static_cast<X509*>(certificate)); }

// The store takes its own reference, so the caller still owns the certificate and can add it to
// further contexts.
void trust_certificate(void* ssl_ctx, void* certificate) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), static_cast<X509*>(certificate));
}

// Filled by position, so the order must match the struct's fields: curl_easy_cleanup and
// curl_easy_reset share a signature, and swapping them would still compile.
const morvane::net::CurlLibrary kLibrary = {
    &curl_global_init,      &curl_easy_init,          &curl_easy_setopt,        &curl_easy_getinfo,
    &curl_easy_pause,       &curl_easy_cleanup,       &curl_easy_strerror,      &curl_multi_init,
    &curl_multi_add_handle, &curl_multi_remove_handle, &curl_multi_perform,     &curl_multi_poll,
    &curl_multi_wakeup,     &curl_multi_info_read,    &curl_slist_append,       &curl_slist_free_all,
    &curl_url,              &curl_url_cleanup,        &curl_url_set,            &curl_url_get,
    &curl_url_strerror,     &curl_free,               &curl_url_dup,            &curl_multi_cleanup,
    &curl_easy_reset,       &tls_init,                &read_pem_certificate,    &free_certificate,
    &trust_certificate,
};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name; default visibility exports it even
// under hidden-visibility builds.
extern "C" __attribute__((visibility("default"))) const morvane::net::CurlLibrary* morvane_net_curl_library() {
  return &kLibrary;
}

// The signature module: the publisher check's CMS verification through
// OpenSSL, loaded by the program on its first check.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "platform/detail/cms_library.hpp"
#include "platform/publisher_signature.hpp"

namespace morvane::platform {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Which of the refusals the failed verification's error queue names.
std::uint32_t failure_code() {
  std::uint32_t code = kTrustNotTrusted;
  // ERR_get_error takes the oldest entry off the queue and gives 0 once it is empty, so the loop
  // drains it and the last matching entry decides: a certificate error followed by a content error
  // yields kTrustBytesDiffer.
  while (const unsigned long error = ERR_get_error()) {
    if (ERR_GET_LIB(error) != ERR_LIB_CMS) continue;
    const int reason = ERR_GET_REASON(error);
    if (reason == CMS_R_CERTIFICATE_VERIFY_ERROR) code = kTrustUntrustedRoot;
    if (reason == CMS_R_VERIFICATION_FAILURE || reason == CMS_R_CONTENT_VERIFY_ERROR) code = kTrustBytesDiffer;
  }
  return code;
}

detail::CmsVerdict refused(std::uint32_t code) { return detail::CmsVerdict{code, {}}; }

detail::CmsVerdict verify(std::string_view signature, std::string_view content, const char* extra_ca_file) {
  // failure_code reads this thread's whole queue, so entries left by earlier OpenSSL calls must go
  // first or they could choose the verdict.
  ERR_clear_error();
  Bio signature_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  Cms cms(signature_bio ? d2i_CMS_bio(signature_bio.get(), nullptr) : nullptr);
  if (!cms) {
    ERR_clear_error();
    return refused(kTrustNotTrusted);
  }
  Store store(X509_STORE_new());
  // The extra file adds to OpenSSL's default locations. Purpose ANY is set because CMS_verify
  // otherwise expects certificates meant for S/MIME signing.
  if (!store || X509_STORE_set_default_paths(store.get()) != 1 ||
      (extra_ca_file != nullptr && X509_STORE_load_file(store.get(), extra_ca_file) != 1) ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
    ERR_clear_error();
    return refused(kTrustNotTrusted);
  }
  // A memory buffer larger than INT_MAX cannot be wrapped; such a program
  // is not signed by anyone we know either.
  if (content.size() > static_cast<std::size_t>(INT_MAX)) return refused(kTrustNotTrusted);
  Bio content_bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // The content is passed separately as detached data, and CMS_BINARY keeps OpenSSL from
  // translating line endings, which would change the digest.
  if (!content_bio || CMS_verify(cms.get(), nullptr, store.get(), content_bio.get(), nullptr, CMS_BINARY) != 1)
    return refused(failure_code());

  // Meaningful only after a successful CMS_verify. The stack is the caller's to free but the
  // certificates still belong to cms, hence sk_X509_free and not a deep free.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (signers == nullptr || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return refused(kTrustNotTrusted);
  }
  unsigned char* spki = nullptr;
  // With spki null, OpenSSL allocates the buffer, so the encoded key outlives the stack. Just the
  // first signer's key is reported.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(sk_X509_value(signers, 0)), &spki);
  sk_X509_free(signers);
  if (length <= 0) return refused(kTrustNotTrusted);
  detail::CmsVerdict verdict{0, std::string(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(length))};
  OPENSSL_free(spki);
  return verdict;
}

}  // namespace
}  // namespace morvane::platform

namespace {

const morvane::platform::detail::CmsLibrary kLibrary = {&morvane::platform::verify};

}  // namespace

// C linkage keeps the symbol unmangled for a lookup by name, and default visibility exports it
// even where symbols are hidden by default.
extern "C" __attribute__((visibility("default"))) const morvane::platform::detail::CmsLibrary* morvane_cms_library() {
  return &kLibrary;
}

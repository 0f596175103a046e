#include "platform/publisher_signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "utils/scoped_fd.hpp"
#include "utils/sha256.hpp"

namespace morvane::platform {
namespace {

constexpr std::size_t kMaxSignatureBytes = 1 << 20;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

std::string refusal(const std::filesystem::path& file, std::uint32_t code) {
  return fmt::format(fmt::runtime(kSignatureNotTrusted), file.string(), code);
}

// The whole content of a descriptor from offset 0; false on a read error.
bool read_from_start(int fd, std::string& out, std::size_t cap) {
  char buffer[65536];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > cap) return false;
    at += n;
  }
}

// Which of the refusals the failed verification's error queue names.
std::uint32_t failure_code() {
  std::uint32_t code = kTrustNotTrusted;
  while (const unsigned long error = ERR_get_error()) {
    if (ERR_GET_LIB(error) != ERR_LIB_CMS) continue;
    const int reason = ERR_GET_REASON(error);
    if (reason == CMS_R_CERTIFICATE_VERIFY_ERROR) code = kTrustUntrustedRoot;
    if (reason == CMS_R_VERIFICATION_FAILURE || reason == CMS_R_CONTENT_VERIFY_ERROR) code = kTrustBytesDiffer;
  }
  return code;
}

}  // namespace

std::expected<PublisherSignature, std::string> verify_publisher_signature(
    int content_fd, const std::filesystem::path& file, const std::optional<std::string>& extra_ca_file) {
  ERR_clear_error();
  const std::string signature_path = file.string() + kSignatureSuffix;
  const ScopedFd signature_fd(::open(signature_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!signature_fd.valid())
    return std::unexpected(refusal(file, errno == ENOENT ? kTrustNoSignature : kTrustNotTrusted));
  std::string signature;
  if (!read_from_start(signature_fd.get(), signature, kMaxSignatureBytes))
    return std::unexpected(refusal(file, kTrustNotTrusted));
  std::string content;
  if (!read_from_start(content_fd, content, SIZE_MAX / 2)) return std::unexpected(refusal(file, kTrustNotTrusted));

  Bio signature_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  Cms cms(signature_bio ? d2i_CMS_bio(signature_bio.get(), nullptr) : nullptr);
  if (!cms) {
    ERR_clear_error();
    return std::unexpected(refusal(file, kTrustNotTrusted));
  }
  Store store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1 ||
      (extra_ca_file && X509_STORE_load_file(store.get(), extra_ca_file->c_str()) != 1) ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
    ERR_clear_error();
    return std::unexpected(refusal(file, kTrustNotTrusted));
  }
  // A memory buffer larger than INT_MAX cannot be wrapped; such a program
  // is not signed by anyone we know either.
  if (content.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(refusal(file, kTrustNotTrusted));
  Bio content_bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!content_bio || CMS_verify(cms.get(), nullptr, store.get(), content_bio.get(), nullptr, CMS_BINARY) != 1)
    return std::unexpected(refusal(file, failure_code()));

  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (signers == nullptr || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return std::unexpected(refusal(file, kTrustNotTrusted));
  }
  unsigned char* spki = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(sk_X509_value(signers, 0)), &spki);
  sk_X509_free(signers);
  if (length <= 0) return std::unexpected(refusal(file, kTrustNotTrusted));
  std::string digest = sha256_hex(std::string_view(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(length)));
  OPENSSL_free(spki);
  return PublisherSignature{std::move(digest)};
}

}  // namespace morvane::platform

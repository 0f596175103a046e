/*
 * Builds a short-lived certificate chain with OpenSSL: a self-signed P-256 authority, then a
 * server certificate signed with the authority's key. The authority has to come first, because the
 * server certificate takes its issuer name, key identifier and signature from it. Both
 * certificates and the server's private key are returned as PEM text, while the authority's
 * private key is freed when the build returns. The authority's PEM is also written to a temporary
 * file, whose folder an exit handler removes.
 */
#include "fake_provider/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace morvane::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The value is resolved against the context: "hash" digests the public key of `cert`, and
// "keyid:always" copies the issuer's subject key identifier. So `cert` needs its key set, and the
// issuer its own identifier, before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(extension != nullptr, "extension");
  // The certificate stores its own copy (-1 appends it), so the extension made here still has to
  // be freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // With no issuer the certificate is its own signer, which makes it a self-signed root.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above; X509_sign
  // returns the signature's size, or 0 on failure.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

TestCertificates make_certificates() {
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), "Morvane Test CA", 1, nullptr, nullptr);
  auto server_key = make_key();
  auto server = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  TestCertificates certs{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get()), {}};
  // mkdtemp replaces the six X's in place, so the template must be a writable string; afterwards
  // it holds the real folder name.
  std::string folder_template = (std::filesystem::temp_directory_path() / "morvane-test-ca-XXXXXX").string();
  require(mkdtemp(folder_template.data()) != nullptr, "temporary folder");
  certs.ca_file = std::filesystem::path(folder_template) / "ca.pem";
  std::ofstream(certs.ca_file) << certs.ca_pem;
  // One folder per test process: left behind, they pile up in the temporary
  // folder that the program's own start-up sweep has to list.
  // Only the process that made it removes it, not a forked child that exits.
  static std::filesystem::path folder;
  static pid_t owner = 0;
  folder = folder_template;
  owner = ::getpid();
  // Registered after `folder` is constructed, so at exit the handler runs before that static is
  // destroyed.
  std::atexit([] {
    if (::getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return certs;
}

}  // namespace

const TestCertificates& test_certificates() {
  // A function-local static is initialised once even with concurrent callers; if the build throws,
  // the next call tries again.
  static const TestCertificates certs = make_certificates();
  return certs;
}

}  // namespace morvane::testing

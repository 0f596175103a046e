#pragma once

#include <filesystem>
#include <string>

namespace morvane::testing {

// A certificate authority made at test time and one server certificate it
// signed for 127.0.0.1 and localhost. All in PEM.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  // ca_pem written to a file in a fresh temporary folder.
  std::filesystem::path ca_file;
};

// Made once per process and kept; throws on an OpenSSL failure (a bug).
const TestCertificates& test_certificates();

}  // namespace morvane::testing

/*
 * Checks verify_publisher_signature against certificates and detached signatures that the openssl
 * tool makes afresh for each test. SetUp builds an authority, a certified publisher and a
 * self-signed stranger, then signs one small script. The tests go through check(), which opens the
 * file and hands over both descriptor and path, and compare either the signer's key hash or the
 * exact refusal text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/publisher_signature.hpp"
#include "utils/scoped_fd.hpp"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;

// A test authority, a publisher it certified, one it did not, and a signed
// program; made with the openssl tool.
class PublisherSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "signature-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const std::string d = dir_.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=Test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
    // This loop makes only keys and requests. The certificates follow below: the authority signs
    // the one for pub, and stranger signs its own.
    for (const std::string name : {"pub", "stranger"}) {
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/" + name + ".key -out " +
          d + "/" + name + ".csr -subj /CN=" + name);
    }
    // The <(...) form that supplies the extension file is bash syntax, which is why run() goes
    // through bash instead of the plain shell of std::system.
    run("openssl x509 -req -in " + d + "/pub.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/pub.pem -days 2 -extfile <(printf 'extendedKeyUsage=codeSigning')");
    run("openssl x509 -req -in " + d + "/stranger.csr -signkey " + d + "/stranger.key -out " + d +
        "/stranger.pem -days 2");
    std::ofstream(dir_ / "tool", std::ios::binary) << "#!/bin/sh\necho tool\n";
    sign("tool", "pub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command ends up inside double quotes, so it may use single quotes but no double ones. A
  // failing command marks the test as failed, but ASSERT returns only from this helper and the
  // caller goes on.
  void run(const std::string& command) {
    ASSERT_EQ(std::system(("bash -c \"" + command + "\" 2>/dev/null").c_str()), 0) << command;
  }
  // Writes the signature beside the file as file.p7s. The file itself stays unchanged, since the
  // signature is detached, and -binary keeps openssl from converting line ends before hashing.
  void sign(const std::string& file, const std::string& signer) {
    const std::string d = dir_.string();
    run("openssl cms -sign -binary -in " + d + "/" + file + " -signer " + d + "/" + signer + ".pem -inkey " + d + "/" +
        signer + ".key -outform DER -out " + d + "/" + file + ".p7s");
  }
  // Without the test authority the verifier gets nullopt, so nothing made in SetUp can vouch for
  // the publisher.
  std::expected<PublisherSignature, std::string> check(const std::string& file, bool with_test_ca = true) {
    const ScopedFd fd(::open((dir_ / file).c_str(), O_RDONLY | O_CLOEXEC));
    return verify_publisher_signature(fd.get(), dir_ / file,
                                      with_test_ca ? std::optional((dir_ / "ca.pem").string()) : std::nullopt);
  }
  std::string refusal(const std::string& file, const char* code) {
    return "Windows did not trust the Authenticode signature for '" + (dir_ / file).string() + "': 0x" + code;
  }

  fs::path dir_;
};

TEST_F(PublisherSignatureTest, TrustedSignatureGivesTheSignersKey) {
  auto verified = check("tool");
  ASSERT_TRUE(verified) << verified.error();
  const std::string d = dir_.string();
  // The expected value is the SHA-256 of the public key in DER form, worked out independently with
  // command line tools. The cut keeps the 64 hex digits and drops the file name column of
  // sha256sum.
  run("openssl x509 -in " + d + "/pub.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64 > " +
      d + "/spki");
  std::ifstream spki(dir_ / "spki");
  std::string expected;
  spki >> expected;
  EXPECT_EQ(verified->signer_spki_sha256, expected);
}

TEST_F(PublisherSignatureTest, RefusalsCarryTheirCodes) {
  // Other bytes under the same signature.
  fs::copy_file(dir_ / "tool.p7s", dir_ / "changed.p7s");
  // One added character is enough: the copied signature is intact but belongs to the bytes of
  // tool.
  std::ofstream(dir_ / "changed", std::ios::binary) << "#!/bin/sh\necho tool!\n";
  // No signature beside it.
  std::ofstream(dir_ / "unsigned", std::ios::binary) << "x";
  // Signed by a key no authority vouches for.
  std::ofstream(dir_ / "selfsigned", std::ios::binary) << "y";
  sign("selfsigned", "stranger");
  // Not a signature at all.
  std::ofstream(dir_ / "garbage", std::ios::binary) << "z";
  std::ofstream(dir_ / "garbage.p7s", std::ios::binary) << "not der";

  EXPECT_EQ(check("changed").error(), refusal("changed", "80096010"));
  EXPECT_EQ(check("unsigned").error(), refusal("unsigned", "800b0100"));
  EXPECT_EQ(check("selfsigned").error(), refusal("selfsigned", "800b0109"));
  // The same file passes in the test above. Without the authority it is refused with the code of
  // the self-signed case.
  EXPECT_EQ(check("tool", false).error(), refusal("tool", "800b0109"));
  EXPECT_EQ(check("garbage").error(), refusal("garbage", "800b0004"));
}

}  // namespace
}  // namespace morvane::platform

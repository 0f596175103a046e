/*
 * Checks verify_update_signature with real minisign keys: one valid signature is accepted, then
 * variations of the signature or the bytes are each refused with an exact text. The valid
 * signature is also given to the minisign program, so the test does not rest on our verifier
 * alone. Damaged signatures are made by with_line, which edits the decoded text and encodes it
 * again, so that the outer base64 stays valid.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "updates/test_files.hpp"
#include "release_fake/release_fake.hpp"
#include "updates/update_signature.hpp"
#include "utils/base64.hpp"

namespace morvane::updates {
namespace {

using testing::TempFolder;
using testing::write_file;
using morvane::testing::MinisignKey;
namespace fs = std::filesystem;

// The signature file with one line replaced.
std::string with_line(const std::string& signature_base64, std::size_t index, const std::string& line) {
  std::string text = base64_decode(signature_base64).value();
  std::size_t start = 0;
  // Lines count from zero, and each step moves start just past the next newline. Index 2 therefore
  // takes two steps and lands on the third line. The text must have that many lines.
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  // For a last line without a newline, end is npos, and replace then cuts the length to what is
  // left of the text.
  const std::size_t end = text.find('\n', start);
  text.replace(start, end - start, line);
  return base64_encode(text);
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  UpdateSignatureTest() : key_(folder_.path() / "key"), other_(folder_.path() / "other") {
    installer_ = folder_.path() / "setup.exe";
    write_file(installer_, bytes_);
  }

  TempFolder folder_;
  MinisignKey key_;
  MinisignKey other_;
  fs::path installer_;
  std::string bytes_ = std::string(100'000, 'x') + "installer";
};

TEST_F(UpdateSignatureTest, AcceptsOnlyAPreHashedSignatureOfTheReleaseKeyOverTheseBytes) {
  const std::string good = key_.sign(installer_);
  ASSERT_TRUE(verify_update_signature(key_.public_key_base64(), good, bytes_));
  // minisign itself agrees on the file we accept.
  EXPECT_EQ(morvane::testing::run_program({"minisign", "-V", "-p", key_.public_key_file().string(), "-m",
                                           installer_.string()},
                                          folder_.path() / "verify.log"),
            0);

  // The minisign run above names no signature file, so it looks for setup.exe.minisig beside the
  // installer. Running it before the installer is signed again keeps that check tied to the good
  // signature.
  const std::string other_key = other_.sign(installer_);
  const std::string legacy = key_.sign(installer_, true);
  // Replaces the third line, the trusted comment, and leaves the signatures as they were. The
  // refusal shows that this comment is covered by a signature too.
  const std::string edited = with_line(good, 2, "trusted comment: timestamp:1765900001\tfile:setup.exe");
  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    std::string error;
  };
  // The short line decodes to two bytes, too few for a signature. The last case has 2 + 72 = 74
  // bytes, the full length of a minisign signature line, so it passes the length check and fails
  // on its algorithm.
  const Case cases[] = {
      {"other key", other_key, bytes_, "The signature was created with a different key than the one provided"},
      {"legacy", legacy, bytes_, "Unexpected signature algorithm"},
      {"edited trusted comment", edited, bytes_, "The signature verification failed"},
      {"other bytes", good, bytes_ + "!", "The signature verification failed"},
      {"short signature line", with_line(good, 1, "RUQ="), bytes_, "Invalid encoding in minisign data"},
      {"no trusted comment", with_line(good, 2, "comment: x"), bytes_, "Invalid encoding in minisign data"},
      {"other algorithm", with_line(good, 1, base64_encode(std::string("Xy") + std::string(72, 'a'))), bytes_,
       "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    auto verified = verify_update_signature(key_.public_key_base64(), c.signature, c.bytes);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
  // A public key that is no base64 fails with the decoder's text.
  auto bad_key = verify_update_signature("not base64!", good, bytes_);
  ASSERT_FALSE(bad_key);
  // Compares with the decoder's own error, so a change of its wording does not break this test.
  EXPECT_EQ(bad_key.error(), base64_decode("not base64!").error());
}

}  // namespace
}  // namespace morvane::updates

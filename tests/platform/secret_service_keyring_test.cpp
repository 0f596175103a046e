/*
 * Tests the Secret Service credential store against a live keyring. Values go in through the store
 * and are read back both through it and through the separate secret-tool client, which shows that
 * the attributes and bytes are the ones other programs see. Each test uses its own ids and removes
 * what it stored, because the keyring outlives the fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/credential_store.hpp"

namespace morvane::platform {
namespace {

// Runs only inside the private keyring session that CTest sets up.
class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so store_ is never used while it is
    // still null.
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
    store_ = make_secret_service_store();
  }

  // What another Secret Service client finds under the documented attributes.
  static std::string lookup_with_secret_tool(const std::string& account) {
    // The account goes into single quotes unescaped, so test ids must not contain a quote.
    const std::string command = "secret-tool lookup service quillet account '" + account + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }

  std::shared_ptr<CredentialStore> store_;
};

TEST_F(SecretServiceKeyringTest, WriteReadReplaceRemove) {
  const std::string id = "secret-keyring-1";
  EXPECT_EQ(store_->read(id).error(), (CredentialError{CredentialErrorKind::no_entry, kCredentialNoEntry}));

  // The blanks at both ends are part of the value and must come back; trimming anywhere on the way
  // would show here.
  ASSERT_TRUE(store_->write(id, " sk-first ").has_value());
  EXPECT_EQ(store_->read(id).value(), " sk-first ");
  EXPECT_EQ(lookup_with_secret_tool(id), " sk-first ");

  // A second write under the same id replaces the value and does not fail.
  ASSERT_TRUE(store_->write(id, "sk-second").has_value());
  EXPECT_EQ(store_->read(id).value(), "sk-second");
  EXPECT_EQ(lookup_with_secret_tool(id), "sk-second");

  ASSERT_TRUE(store_->remove(id).has_value());
  EXPECT_EQ(store_->read(id).error().kind, CredentialErrorKind::no_entry);
  EXPECT_EQ(store_->remove(id).error().kind, CredentialErrorKind::no_entry);
  EXPECT_EQ(lookup_with_secret_tool(id), "");
}

TEST_F(SecretServiceKeyringTest, EntriesAreSeparateAndKeepEveryByte) {
  // The length 10 is given because the literal has a NUL inside: without it the string would end
  // after its first three characters. 1280 is the longest value tested as accepted; 1281 is
  // refused below.
  const std::string values[] = {std::string("nul\0inside", 10), "\xE4\xB8\xAD\xF0\x9F\x94\x91", std::string(1280, 'k'),
                                ""};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(store_->write("secret-bytes-" + std::to_string(i), values[i]).has_value()) << i;
  }
  // Reads start only after all writes are done, so entries that overwrote each other would be
  // noticed.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    auto read = store_->read("secret-bytes-" + std::to_string(i));
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().text;
    EXPECT_EQ(*read, values[i]) << i;
  }
  ASSERT_TRUE(store_->remove("secret-bytes-1").has_value());
  EXPECT_EQ(store_->read("secret-bytes-0").value(), values[0]);
  // Results are ignored here because entry 1 is already gone and its removal reports an error.
  for (std::size_t i = 0; i < std::size(values); ++i) (void)store_->remove("secret-bytes-" + std::to_string(i));
}

TEST_F(SecretServiceKeyringTest, ForeignValueThatIsNotTextIsRefused) {
  const std::string id = "secret-foreign";
  // The shell's printf turns the octal escapes into the bytes FF and FE, which never occur in
  // UTF-8. The store would not write them itself, so secret-tool does.
  const std::string command =
      "printf '\\377\\376' | secret-tool store --label=foreign service quillet account " + id + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(store_->read(id).error(), (CredentialError{CredentialErrorKind::not_utf8, kCredentialNotUtf8}));
  // An entry that cannot be read as text can still be removed.
  ASSERT_TRUE(store_->remove(id).has_value());
}

TEST_F(SecretServiceKeyringTest, TooLongValueIsRefusedBeforeStoring) {
  auto written = store_->write("secret-long", std::string(1281, 'k'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, CredentialErrorKind::too_long);
  // Nothing was stored, not even a shortened value.
  EXPECT_EQ(store_->read("secret-long").error().kind, CredentialErrorKind::no_entry);
}

}  // namespace
}  // namespace morvane::platform

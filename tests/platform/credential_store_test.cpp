/*
 * Checks the limits on credential values and entry names, and how two stores answer, one in memory
 * and one over the Secret Service. The limit tests compare exact error texts, because callers get
 * them as they are. The memory store is walked through write, replace and remove, while the last
 * test points the session bus at a missing path so that each operation must fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/memory_credential_store.hpp"

namespace morvane::platform {
namespace {

// The limit of 2560 is reached at 1280 UTF-16 units of two bytes each, so 1280 letters pass and
// 1281 do not.
TEST(CredentialLimits, ValueLimitIsCountedInUtf16Units) {
  const std::string too_long = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  std::string astral;
  // Each of these characters takes two UTF-16 units, so 640 of them fill the 1280 units exactly
  // and one more letter is too much.
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x94\x91";
  struct Case {
    std::string value;
    std::optional<CredentialError> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {std::string(1280, 'a'), std::nullopt},
      {std::string(1281, 'a'), CredentialError{CredentialErrorKind::too_long, too_long}},
      {astral, std::nullopt},
      {astral + "a", CredentialError{CredentialErrorKind::too_long, too_long}},
      {"\xE4\xB8\xAD", std::nullopt},
      {"bad\xFF", CredentialError{CredentialErrorKind::failure, "Attribute password is invalid: not UTF-8 text"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Puts the case index into a failure message, as the long values are hard to tell apart.
    SCOPED_TRACE(n++);
    auto checked = check_credential_value(c.value);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

// A name of 513 characters passes and 514 fails as a user name. At 32767 both limits are broken
// and the target's message must win, so that limit has to be looked at first.
TEST(CredentialLimits, EntryNamesAreChecked) {
  struct Case {
    std::string id;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"secret-1a-2-3", std::nullopt},
      {"", "Attribute target is invalid: cannot be empty"},
      {std::string(513, 'x'), std::nullopt},
      {std::string(514, 'x'), "Attribute 'user' is longer than platform limit of 513 chars"},
      {std::string(32767, 'x'), "Attribute 'target' is longer than platform limit of 32767 chars"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n++);
    auto checked = check_credential_entry(c.id);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, CredentialErrorKind::invalid_entry);
      EXPECT_EQ(checked.error().text, *c.error);
    }
  }
}

TEST(CredentialLimits, WipeClearsTheBytes) {
  std::string secret = "sk-123";
  // The pointer is taken before the wipe, because an empty string alone would not show that the
  // bytes were overwritten.
  const char* data = secret.data();
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(data, 6), std::string(6, '\0'));
}

TEST(MemoryCredentialStore, RoundTripAndMissingEntries) {
  auto store = make_memory_credential_store();
  EXPECT_EQ(store->read("secret-a").error().kind, CredentialErrorKind::no_entry);
  EXPECT_EQ(store->read("secret-a").error().text, "No matching entry found in secure storage");
  // The zero byte inside the value shows that its length, not a terminator, decides where it ends.
  ASSERT_TRUE(store->write("secret-a", std::string("v\0w", 3)).has_value());
  EXPECT_EQ(store->read("secret-a").value(), std::string("v\0w", 3));
  ASSERT_TRUE(store->write("secret-a", "replaced").has_value());
  EXPECT_EQ(store->read("secret-a").value(), "replaced");
  ASSERT_TRUE(store->remove("secret-a").has_value());
  EXPECT_EQ(store->remove("secret-a").error().kind, CredentialErrorKind::no_entry);
  // This plants a byte that check_credential_value refuses, so that read meets stored data which
  // is not UTF-8.
  store->put("secret-b", "\xFF");
  EXPECT_EQ(store->read("secret-b").error(), (CredentialError{CredentialErrorKind::not_utf8, "Data is not UTF-8 encoded"}));
}

// Without a reachable Secret Service the store fails; it never falls back to
// keeping the value anywhere else.
TEST(SecretServiceStore, FailsWithoutSecretService) {
  if (std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "a Secret Service is running in this session";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvane-test-bus", 1);
  auto store = make_secret_service_store();
  auto read = store->read("secret-absent");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, CredentialErrorKind::no_access);
  EXPECT_TRUE(read.error().text.starts_with("Couldn't access platform secure storage: ")) << read.error().text;
  auto written = store->write("secret-absent", "value");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, CredentialErrorKind::no_access);
  auto removed = store->remove("secret-absent");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, CredentialErrorKind::no_access);
}

}  // namespace
}  // namespace morvane::platform

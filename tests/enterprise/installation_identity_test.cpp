/*
 * Creates, rereads and refuses installation.json, the file that holds an installation's client id.
 * Each test works in its own temporary folder and goes through ensure_installation_identity, which
 * writes the file when there is none and otherwise returns the id stored in it. Content it cannot
 * accept gives an error and stays on disk byte for byte.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "enterprise/enterprise.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;
using app::testing::TempFolder;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next call reads it.
void write_all(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(InstallationIdentity, IsCreatedOncePrettyPrintedAndPrivate) {
  TempFolder home;
  // Neither of these two folders exists yet, so the first call has to create them as well.
  const fs::path data = home.path() / "data" / "com.morvane.desktop";
  auto id = ensure_installation_identity(data);
  ASSERT_TRUE(id.has_value()) << id.error();
  // A newly made id is a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const fs::path file = data / "installation.json";
  // The whole text is compared: two-space indentation, this key order and no newline at the end.
  EXPECT_EQ(read_all(file), "{\n  \"version\": 1,\n  \"desktop_client_id\": \"" + *id + "\"\n}");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(data / "installation.json.tmp"));

  EXPECT_EQ(ensure_installation_identity(data), *id);
  EXPECT_NE(new_desktop_client_id(), new_desktop_client_id());
  // A missing file is a success without an id, not an error.
  EXPECT_EQ(read_installation_identity(data / "missing.json").value(), std::optional<std::string>());
}

TEST(InstallationIdentity, AcceptsUpperCaseExtraKeysAndThePositionalForm) {
  TempFolder home;
  const fs::path file = home.path() / "installation.json";
  const std::string upper = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  // The second text is an array, with the fields given by position. The id is no version 4 UUID,
  // so a stored id needs only the grouping and hex digits, and it comes back with its capitals.
  for (const std::string& text :
       {R"({"version":1,"desktop_client_id":")" + upper + R"(","extra":true})", R"([1,")" + upper + R"("])"}) {
    write_all(file, text);
    EXPECT_EQ(ensure_installation_identity(home.path()), upper) << text;
  }
}

TEST(InstallationIdentity, RefusesOtherFormatsAndNeverOverwritesThem) {
  TempFolder home;
  const fs::path file = home.path() / "installation.json";
  const std::string unsupported = "Installation identity '" + file.string() + "' has an unsupported format";
  const std::string invalid = "Installation identity '" + file.string() + "' is invalid: ";
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The ids fail one rule each: a last group of 11, then of 13, a hyphen one place late with the
  // length still 36, and a letter that is not hex. Version 2 is read but unsupported, while 256
  // and -1 are already invalid as values.
  for (const auto& c : std::vector<Case>{
           {R"({"version":2,"desktop_client_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})", unsupported},
           {R"({"version":1,"desktop_client_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee"})", unsupported},
           {R"({"version":1,"desktop_client_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeeee"})", unsupported},
           {R"({"version":1,"desktop_client_id":"aaaaaaaab-bbb-cccc-dddd-eeeeeeeeeeee"})", unsupported},
           {R"({"version":1,"desktop_client_id":"gaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})", unsupported},
           {R"({"version":256,"desktop_client_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})", invalid},
           {R"({"version":-1,"desktop_client_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})", invalid},
           {R"({"version":1})", invalid + "missing field `desktop_client_id`"},
           {"", invalid}}) {
    write_all(file, c.text);
    auto id = ensure_installation_identity(home.path());
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_TRUE(id.error().starts_with(c.error_start)) << id.error();
    // The "invalid" errors may go on with the parser's own detail, so only their start is fixed;
    // this one must match in full.
    if (c.error_start == unsupported) {
      EXPECT_EQ(id.error(), unsupported);
    }
    EXPECT_EQ(read_all(file), c.text);
  }
}

}  // namespace
}  // namespace morvane::enterprise

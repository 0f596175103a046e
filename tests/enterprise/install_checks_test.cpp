/*
 * Checks the pure decisions made around an install: whether an executable path is acceptable, what
 * a binary's signer is worth under a policy, whether a download address keeps its signed origin,
 * and whether two digests agree. Most tests walk a table of inputs and expected results, and the
 * refusals are compared by their exact text. Nothing here needs a fixture or shared state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "enterprise/artifact_download.hpp"
#include "enterprise/install_checks.hpp"

namespace morvane::enterprise {
namespace {

TEST(InstallChecks, ExecutablePathsAreCleanedOrRefused) {
  struct Case {
    std::string given;
    std::optional<std::string> cleaned;
  };
  // Cleaning trims the ends and turns backslashes into slashes, but leaves a leading "./" alone. A
  // ".." is refused even where the path would stay inside, as in "bin/..". Absolute, network and
  // drive forms are refused too, including "C:server", which has no slash at all.
  const std::vector<Case> cases = {
      {" bin/server ", "bin/server"},
      {"bin\\tools\\server", "bin/tools/server"},
      {"./bin/server", "./bin/server"},
      {"server", "server"},
      {"../x", std::nullopt},
      {"bin/../../x", std::nullopt},
      {"bin/..", std::nullopt},
      {"/usr/bin/server", std::nullopt},
      {"\\server", std::nullopt},
      {"//host/share/server", std::nullopt},
      {"\\\\host\\share\\server", std::nullopt},
      {"C:server", std::nullopt},
      {"C:\\server", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_executable_path(c.given);
    if (c.cleaned) {
      ASSERT_TRUE(result.has_value()) << c.given << ": " << result.error();
      EXPECT_EQ(*result, *c.cleaned);
    } else {
      ASSERT_FALSE(result.has_value()) << c.given;
      // The message quotes the path as it was given, before trimming or slash conversion.
      EXPECT_EQ(result.error(), "MCP executable path '" + c.given + "' is not safe");
    }
  }
}

TEST(InstallChecks, PublisherStatusAndPolicy) {
  const std::string signer(64, 'a');
  const std::string other(64, 'b');
  struct Case {
    bool signed_binary;
    std::optional<std::string> trusted_signer;
    std::vector<std::string> expected;
    std::string status;
  };
  // One match anywhere in the expected list is enough, and hex case is ignored: the signer of 64
  // "a" matches the second entry of 64 "A". An empty list gives "untrusted", not a mismatch. A
  // binary that is not signed stays "unsigned" even when the signer would match.
  const std::vector<Case> cases = {
      {true, signer, {other, std::string(64, 'A')}, "verified"},
      {true, signer, {other}, "publisher_mismatch"},
      {true, signer, {}, "untrusted"},
      {true, std::nullopt, {signer}, "untrusted"},
      {false, signer, {signer}, "unsigned"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(publisher_status(c.signed_binary, c.trusted_signer, c.expected), c.status) << c.status;

  EXPECT_TRUE(publisher_policy_allows("observe", "unsigned"));
  EXPECT_TRUE(publisher_policy_allows("required", "verified"));
  EXPECT_FALSE(publisher_policy_allows("required", "untrusted"));
  // Policy names are compared exactly, so the capitalised spelling does not count as "observe" and
  // the binary is refused.
  EXPECT_FALSE(publisher_policy_allows("Observe", "publisher_mismatch"));
}

TEST(InstallChecks, DownloadsKeepTheirSignedHttpsOrigin) {
  const std::string signed_url = "https://cdn.example.com/a/s.zip";
  struct Case {
    std::string url;
    std::string reference;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {signed_url, signed_url, true},
      {signed_url, "https://cdn.example.com:443/b/other.zip?x=1", true},
      {signed_url, "https://CDN.example.com/b", true},
      {signed_url, "https://cdn.example.com:8443/a/s.zip", false},
      {signed_url, "https://other.example.com/a/s.zip", false},
      {signed_url, "http://cdn.example.com/a/s.zip", false},
      {"http://cdn.example.com/a/s.zip", "http://cdn.example.com/a/s.zip", false},
      {"https://user@cdn.example.com/a/s.zip", "https://user@cdn.example.com/a/s.zip", false},
      {"https://user:pw@cdn.example.com/a/s.zip", "https://cdn.example.com/a/s.zip", false},
      {"https://127.0.0.1:4443/s.zip", "https://localhost:4443/s.zip", false},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases) {
    auto result = validate_download_origin(c.url, c.reference);
    EXPECT_EQ(result.has_value(), c.allowed) << c.url << " / " << c.reference;
    if (!result)
      EXPECT_EQ(result.error(),
                "Artifact download must remain on its signed HTTPS origin (or the isolated local storage origin in a "
                "local debug profile).");
  }
  // The address is one the table above accepts, so the error reported is the one for the negative
  // size.
  EXPECT_EQ(download_artifact_archive("enterprise skill", signed_url, -1).error(), "Artifact archive size is invalid");
}

TEST(InstallChecks, ManifestDigestsMatchInAnyCase) {
  const std::string computed(64, 'c');
  EXPECT_TRUE(digest_matches(std::string(64, 'C'), computed));
  // Surrounding whitespace is ignored by default; passing false as the third argument makes the
  // same padding a mismatch. Case is ignored, but a digest of 63 characters does not match one of
  // 64.
  EXPECT_TRUE(digest_matches(" " + computed + "\n", computed));
  EXPECT_FALSE(digest_matches(" " + computed, computed, false));
  EXPECT_FALSE(digest_matches(computed.substr(1), computed));
}

}  // namespace
}  // namespace morvane::enterprise

/*
 * Checks two small text conversions: capability ids into the names a model calls tools by, and
 * OAuth provider text into its enum value and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/model_tool_name.hpp"
#include "tools/oauth_provider.hpp"

namespace morvane::tools {
namespace {

TEST(ModelToolName, FoldsIdsToLowerCaseWordsWithSingleUnderscores) {
  // Each run of characters other than ASCII letters and digits becomes one underscore, and none is
  // left at the ends; the two bytes of the accented letter fall away like this. Different ids can
  // share a name: the first and last rows both give "internal_files_read_file".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"internal.files.read_file", "internal_files_read_file"},
      {"a2a-agent:Research-Team", "a2a_agent_research_team"},
      {"a::b..c", "a_b_c"},
      {"_x_", "x"},
      {"caf\xC3\xA9", "caf"},
      {"mcp:K:T", "mcp_k_t"},
      {"...", ""},
      {"internal_files.read-file", "internal_files_read_file"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(model_tool_name_of_id(id), expected) << id;
}

TEST(OAuthProvider, AcceptsGoogleInAnyCaseAndNamesTheRest) {
  EXPECT_EQ(parse_oauth_provider("  Google \t"), OAuthProvider::Google);
  EXPECT_EQ(parse_oauth_provider("GOOGLE"), OAuthProvider::Google);
  EXPECT_EQ(oauth_provider_text(OAuthProvider::Google), "google");
  // The error quotes the name after trimming and lower-casing, so three blanks are reported as ''.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"google2", "Unsupported OAuth provider 'google2'"},
      {"", "Unsupported OAuth provider ''"},
      {"   ", "Unsupported OAuth provider ''"},
      {" MicroSoft ", "Unsupported OAuth provider 'microsoft'"},
  };
  for (const auto& [name, text] : refused) {
    auto provider = parse_oauth_provider(name);
    ASSERT_FALSE(provider) << name;
    EXPECT_EQ(provider.error(), text);
  }
}

}  // namespace
}  // namespace morvane::tools

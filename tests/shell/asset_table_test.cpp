/*
 * Tests the table of compressed assets and the way requests are answered from it. The table is
 * built from embedded fixture data and compared with the same files read from disk. serve_asset
 * decodes a request path, finds an asset or falls back to a page, and attaches a content security
 * policy to pages. The policy tests take that header apart and compare it with the release
 * directives plus the table's script hashes.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/window/asset_table.hpp"
#include "shell/window/content_security_policy.hpp"
#include "shell/percent_decode.hpp"
#include "shell/window/serve_asset.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"

namespace morvane::shell {
// Declared outside the unnamed namespace on purpose. Inside it, this would name a separate
// function local to this file, and the link would fail.
AssetTableData fixture_asset_data();
}

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// Has to hold the same files as the embedded data. A file added to just one of them breaks the
// tests below.
const fs::path kFixture = fs::path(MORVANE_SOURCE_DIR) / "tests/fixtures/assets";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the source as it stands in a policy header, single quotes included. The digest is raw
// bytes, so it is viewed as characters for the encoder.
std::string expected_hash(const fs::path& path) {
  const auto digest = sha256(read(path));
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

TEST(AssetTableTest, HoldsEveryFixtureFileCompressedAndUnchanged) {
  AssetTable table(fixture_asset_data());
  // Counted from disk, so that the size check below also catches table entries that have no file.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes, so assets/app.js becomes "/assets/app.js", the form of
    // the table's keys.
    const std::string key = "/" + fs::relative(entry.path(), kFixture).generic_string();
    SCOPED_TRACE(key);
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read(entry.path()));
  }
  EXPECT_EQ(table.size(), files);
  EXPECT_FALSE(table.get("index.html")) << "lookups are by exact path with the leading slash";
  EXPECT_FALSE(table.get("/INDEX.HTML"));
}

TEST(AssetTableTest, ServesRequestsWithFallbacksDecodingAndContentTypes) {
  AssetTable table(fixture_asset_data());
  struct Case {
    std::string request;
    std::string served;
    std::string type;
  };
  // One trailing slash is dropped, but with two the path matches nothing and the index page is
  // served. "/about" finds about.html, and "/docs" finds the index page in that folder. "/%FF%FE"
  // decodes to replacement characters, so it ends at the index page too. "/docs/logo" has no
  // extension, so its image type cannot come from the name.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app.js/", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/%61ssets/%61pp.js", "/assets/app.js", "text/javascript"},
      {"/docs/read%20me.txt", "/docs/read me.txt", "text/plain"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/assets/app.js//", "/index.html", "text/html"},
      {"/%FF%FE", "/index.html", "text/html"},
      {"/icon.png", "/icon.png", "image/png"},
      {"/docs/logo", "/docs/logo", "image/png"},
      {"/update-test.json", "/update-test.json", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto response = serve_asset(table, c.request, release_policy());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->path, c.served);
    EXPECT_EQ(response->content_type, c.type);
    // substr(1) drops the leading slash. Joining an absolute path would replace kFixture instead
    // of extending it.
    EXPECT_EQ(response->bytes, read(kFixture / c.served.substr(1)));
    EXPECT_EQ(response->policy.has_value(), c.served.ends_with(".html")) << "only pages carry the policy";
  }
}

TEST(AssetTableTest, PercentDecodingReplacesInvalidUtf8) {
  // Hex digits work in either case. A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF
  // BD, while an incomplete or non-hex escape stays as written. "%2F" turns into a real slash, so
  // decoding can add path separators.
  const std::pair<std::string, std::string> cases[] = {
      {"/a%20b", "/a b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%zz", "%zz"},
      {"abc%4", "abc%4"},
      {"%", "%"},
      {"%2F", "/"},
  };
  for (const auto& [input, decoded] : cases) {
    EXPECT_EQ(percent_decode_lossy(input), decoded) << input;
  }
}

TEST(AssetTableTest, ScriptHashesCoverEveryScriptAndNothingElse) {
  AssetTable table(fixture_asset_data());
  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") expected.insert(expected_hash(entry.path()));
  }
  std::set<std::string> actual;
  for (auto hash : table.script_hashes()) {
    // 8 characters for the opening quote and "sha256-", 44 for the base64 text of 32 bytes, and 1
    // for the closing quote make 53.
    EXPECT_EQ(hash.size(), 53u) << hash;
    // 32 bytes are ten groups of three and two left over, so the base64 text ends in exactly one
    // "=".
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
    actual.emplace(hash);
  }
  EXPECT_EQ(actual, expected);
  // The sets above would hide a hash listed twice, so the count is checked separately.
  EXPECT_EQ(table.script_hashes().size(), 2u);
  EXPECT_NE(expected_hash(kFixture / "assets/app.js"), expected_hash(kFixture / "assets/extra.js"));
}

// Directive name to sources, split from a header.
std::map<std::string, std::string> parse_policy(const std::string& header) {
  std::map<std::string, std::string> directives;
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find("; ", start);
    // The last directive has no separator after it. Its end is the header's size, and adding 2
    // below moves start past the end and stops the loop.
    if (end == std::string::npos) end = header.size();
    const std::string part = header.substr(start, end - start);
    const auto blank = part.find(' ');
    // emplace refuses a name that is already there, so a repeated directive fails the test instead
    // of being lost.
    EXPECT_TRUE(directives.emplace(part.substr(0, blank), part.substr(blank + 1)).second) << part;
    start = end + 2;
  }
  return directives;
}

TEST(AssetTableTest, PagePolicyIsTheReleasePolicyWithTheScriptHashes) {
  AssetTable table(fixture_asset_data());
  auto page = serve_asset(table, "/", release_policy());
  ASSERT_TRUE(page && page->policy);
  auto served = parse_policy(*page->policy);
  ASSERT_EQ(served.size(), 12u);
  // The hashes follow 'self' in the table's own order, separated by single blanks. The comparison
  // is on the whole text, so a different order would fail.
  std::string script_src = "'self'";
  for (auto hash : table.script_hashes()) (script_src += ' ') += hash;
  for (const auto& [name, sources] : release_policy()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(served.at(name), name == "script-src" ? script_src : sources);
  }
  EXPECT_EQ(served.at("frame-ancestors"), "'none'");
  EXPECT_EQ(served.at("object-src"), "'none'");
  EXPECT_EQ(served.at("style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(served.at("script-src").find("unsafe"), std::string::npos) << "no eval in a release page";
  EXPECT_EQ(served.at("connect-src").find("localhost:"), std::string::npos) << "no dev server in a release page";
  // Position 0 means that the sources start with this text. More may follow after its final blank.
  EXPECT_EQ(served.at("connect-src").find("'self' ipc: http://ipc.localhost https://ipc.localhost "), 0u);
}

TEST(AssetTableTest, DevelopmentPolicyDiffersOnlyInConnectAndScriptSources) {
  ASSERT_EQ(release_policy().size(), development_policy().size());
  for (std::size_t i = 0; i < release_policy().size(); ++i) {
    // Pairs the two policies by position, so they must list the same directives in the same order.
    const auto& [name, sources] = release_policy()[i];
    EXPECT_EQ(development_policy()[i].first, name);
    if (name == "connect-src" || name == "script-src") {
      EXPECT_NE(development_policy()[i].second, sources);
    } else {
      EXPECT_EQ(development_policy()[i].second, sources) << name;
    }
  }
  // The position is fixed here, so a directive put in ahead of it means changing this number.
  EXPECT_EQ(development_policy()[9].second, "'self' 'unsafe-eval'");
  // The first list of page hashes is added to script-src and the second to style-src, after the
  // sources already there.
  const std::string header = policy_header(release_policy(), {}, PageHashes{{"'sha256-s'"}, {"'sha256-t'"}});
  EXPECT_NE(header.find("script-src 'self' 'sha256-s';"), std::string::npos) << header;
  EXPECT_NE(header.find("style-src 'self' 'unsafe-inline' 'sha256-t';"), std::string::npos) << header;
}

TEST(AssetTableTest, AStreamThatDoesNotDecompressCountsAsMissing) {
  // The first stream unpacks to "hello" and the second does not unpack. The failure reads as a
  // missing asset, so the request falls back to the index page.
  static constexpr EmbeddedAsset kBroken[] = {
      {"/index.html", "text/html", std::string_view("\x0b\x02\x80hello\x03", 9)},
      {"/broken.js", "text/javascript", std::string_view("not brotli at all")},
  };
  AssetTable table(AssetTableData{kBroken, {}});
  EXPECT_EQ(table.get("/index.html"), "hello");
  EXPECT_FALSE(table.get("/broken.js"));
  auto response = serve_asset(table, "/broken.js", release_policy());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->path, "/index.html");

  // The one asset cannot be unpacked and there is no index page to fall back to, so there is no
  // response at all.
  static constexpr EmbeddedAsset kNoPage[] = {{"/a.js", "text/javascript", std::string_view("garbage")}};
  EXPECT_FALSE(serve_asset(AssetTable(AssetTableData{kNoPage, {}}), "/a.js", release_policy()));
}

}  // namespace
}  // namespace morvane::shell

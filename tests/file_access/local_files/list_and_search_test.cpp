/*
 * Checks folder listing and name search over granted folders, both of which return JSON. The tests
 * build small trees, grant access to parts of them and compare the returned names, then use large
 * folders to reach the limits on entries, results and visited paths. Links and files with a second
 * hard link must stay out of listings, and a search must report a path once even when two grants
 * cover it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "file_access/file_access_context_fixture.hpp"
#include "file_access/local_files/list_local_folder.hpp"
#include "file_access/local_files/search_local_files.hpp"

namespace morvane::file_access::testing::list_and_search_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ListSearchTest : public FileAccessContextTest {
 protected:
  // A set drops duplicates and order, so a test that cares about repeats has to check the item
  // count as well. An item without a name shows up as "<error>".
  static std::set<std::string> names_of(const json& items) {
    std::set<std::string> out;
    for (const json& item : items) out.insert(item.value("name", std::string("<error>")));
    return out;
  }
};

TEST_F(ListSearchTest, ListingLeavesOutLinksAndHardLinkAliases) {
  const std::string folder = make_folder("w");
  const std::string file = make_file("w/plain.txt", "12345");
  make_folder("w/sub");
  make_file("w/twice.txt");
  // The second name lies outside the listed folder, yet it still raises the link count of
  // w/twice.txt, and that is enough to leave the file out.
  fs::create_hard_link(at("w/twice.txt"), at("other-name.txt"));
  fs::create_symlink(file, at("w/link.txt"));
  grant(folder, "folder", FileAccessTier::Read);

  auto listed = list_local_folder(context_, folder, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)["maxEntries"], 500);
  EXPECT_EQ((*listed)["folder"], folder);
  // Of the four names in the folder, link.txt and twice.txt are dropped without an error.
  EXPECT_EQ(names_of((*listed)["items"]), (std::set<std::string>{"plain.txt", "sub"}));
  for (const json& item : (*listed)["items"]) {
    EXPECT_EQ(item["accessSource"], "permanent");
    if (item["name"] == "plain.txt") {
      EXPECT_EQ(item["size"], 5);
      EXPECT_EQ(item["kind"], "file");
      EXPECT_EQ(item["path"], file);
      EXPECT_TRUE(item["modifiedUnix"].is_number_integer());
    } else {
      EXPECT_EQ(item["kind"], "folder");
      EXPECT_TRUE(item["size"].is_null());
    }
  }
}

TEST_F(ListSearchTest, ListingDefaultsToTheFilesFolderAndRefusesUngrantedFolders) {
  std::ofstream(context_.files_root / "note.md") << "x";
  // A blank folder name falls back to the built-in files folder, which needs no grant, hence the
  // "built_in" source.
  auto listed = list_local_folder(context_, std::string("  "), {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["items"].size(), 1u);
  EXPECT_EQ((*listed)["items"][0]["accessSource"], "built_in");

  const std::string closed = make_folder("closed");
  EXPECT_EQ(list_local_folder(context_, closed, {}).error(), fmt::format(fmt::runtime(kFolderNotAllowed), closed));
}

TEST_F(ListSearchTest, ListingPullsAtMost500Entries) {
  const std::string folder = make_folder("many");
  // Twenty more files than the limit of 500, so the listing has to stop early and still succeed.
  for (int i = 0; i < 520; ++i) make_file("many/f" + std::to_string(i));
  grant(folder, "folder", FileAccessTier::Read);
  auto listed = list_local_folder(context_, folder, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)["items"].size(), 500u);
}

TEST_F(ListSearchTest, SearchMatchesNamesBreadthFirstOnce) {
  const std::string outer = make_folder("s");
  make_file("s/readme.md");
  make_file("s/deep/ReadMe.txt");
  make_folder("s/old-readmes");
  // The word is only in the contents, and a search looks at names, so this file must not be found.
  make_file("s/unrelated.txt", "readme inside");
  make_file("lonely/README");
  grant(outer, "folder", FileAccessTier::Read);
  // This folder also lies inside the granted "s", so the search could reach ReadMe.txt by two
  // routes. The count of three results shows that it is reported once.
  grant(at("s/deep"), "folder", FileAccessTier::Read);
  // A grant on a single file adds no result, although its name matches the query.
  grant(at("lonely/README"), "file", FileAccessTier::Read);

  // The query is trimmed and lowered to "readme" before matching, so letter case in file names
  // does not matter either.
  auto found = search_local_files(context_, " README ", std::nullopt, {});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)["query"], "readme");
  EXPECT_EQ((*found)["maxResults"], 50);
  EXPECT_EQ((*found)["truncated"], false);
  EXPECT_EQ((*found)["results"].size(), 3u);
  EXPECT_EQ(names_of((*found)["results"]), (std::set<std::string>{"readme.md", "ReadMe.txt", "old-readmes"}));

  EXPECT_EQ(search_local_files(context_, "   ", std::nullopt, {}).error(), kSearchNeedsQuery);
  // The requested maximum is held between 1 and 200: 0 still gives one result, 500 becomes 200,
  // and no value means 50.
  EXPECT_EQ((*search_local_files(context_, "readme", 0, {}))["results"].size(), 1u);
  EXPECT_EQ((*search_local_files(context_, "readme", 500, {}))["maxResults"], 200);
}

TEST_F(ListSearchTest, SearchStopsAtTheVisitBudgetOrAFullPage) {
  // Two folders of 12,000 entries: the budget runs out in the second.
  const std::string big = make_folder("big");
  for (const char* half : {"one", "two"}) {
    make_folder(std::string("big/") + half);
    for (int i = 0; i < 12000; ++i) {
      std::ofstream(fs::path(big) / half / fmt::format("entry-{}", i));
    }
  }
  grant(big, "folder", FileAccessTier::Read);

  auto nothing = search_local_files(context_, "no such name", std::nullopt, {});
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  // The tree has 2 folders and 24,000 files, more than the 20,000 paths a search may visit, so it
  // gives up and says so through "truncated".
  EXPECT_EQ((*nothing)["visited"], 20000);
  EXPECT_EQ((*nothing)["truncated"], true);
  EXPECT_TRUE((*nothing)["results"].empty());

  auto page = search_local_files(context_, "entry-", 200, {});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["results"].size(), 200u);
  // A page that fills up is not called truncated, even though more names match; the flag tells
  // only of a spent visit budget.
  EXPECT_EQ((*page)["truncated"], false);
  EXPECT_LT((*page)["visited"].get<int>(), 20000);
}

}  // namespace
}  // namespace morvane::file_access::testing::list_and_search_test

/*
 * Checks how pin_existing_path turns requested paths and tiers into an ordered set of pins,
 * together with the text rules around it. The pin tests build real files, folders and links
 * through the fixture, then look at the order, tiers and count of the resulting entries. The
 * remaining tests need only strings: they fix the order given by PathComponentLess and the normal
 * form given by normalize_policy_path.
 */
#include "file_access/pinned_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_access/file_access_fs_fixture.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::file_access::testing {
namespace {

namespace fs = std::filesystem;

// Starts the search at index 1 to step over the root slash, which is already in the list.
// "/t/D/a.txt" gives "/", "/t", "/t/D"; the path itself is left out.
std::vector<std::string> ancestors_of(const std::string& path) {
  std::vector<std::string> out{"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    out.push_back(path.substr(0, slash));
  }
  return out;
}

using PinTest = FileAccessFsTest;

TEST_F(PinTest, PinsEveryAncestorBeforeThePath) {
  const std::string file = make_file("Data/a.txt");
  auto pins = pin_existing_path({{file, FileAccessTier::Delete}});
  ASSERT_TRUE(pins.has_value()) << pins.error();
  auto expected = ancestors_of(file);
  expected.push_back(file);
  // Compares the whole list, so the order counts as well as the content.
  EXPECT_EQ(pins->paths(), expected);
  EXPECT_EQ(pins->find(file)->tier(), FileAccessTier::Delete);
  // The requested tier applies to the requested path alone; a folder on the way to it is held at
  // Read.
  EXPECT_EQ(pins->find(at("Data"))->tier(), FileAccessTier::Read);
  EXPECT_GE(pins->find(file)->fd(), 0);
}

TEST_F(PinTest, MissingPathsAreSkipped) {
  make_folder("Data");
  const std::string missing = at("Data/new/b.txt");
  auto pins = pin_existing_path({{missing, FileAccessTier::Write}});
  ASSERT_TRUE(pins.has_value()) << pins.error();
  // The deepest existing folder comes last. Missing components below it are no error, which lets a
  // caller pin the place of a file still to be created.
  EXPECT_EQ(pins->paths().back(), at("Data"));
  EXPECT_FALSE(pins->contains(missing));
}

TEST_F(PinTest, TwoRequestsShareAncestorsAtTheHigherTier) {
  const std::string a = make_file("D/a.txt");
  const std::string folder = at("D");
  auto pins = pin_existing_path({{a, FileAccessTier::Read}, {folder, FileAccessTier::Write}});
  ASSERT_TRUE(pins.has_value()) << pins.error();
  EXPECT_EQ(pins->find(folder)->tier(), FileAccessTier::Write);
  // D is both a request and an ancestor of a.txt, yet it counts once: the ancestors plus the file
  // itself. Its entry takes Write, the higher of the two tiers.
  EXPECT_EQ(pins->size(), ancestors_of(a).size() + 1);
}

TEST_F(PinTest, AliasesAreRefused) {
  const std::string target = make_folder("Real");
  make_file("Real/a.txt");
  fs::create_directory_symlink(target, root_ / "Link");
  const std::string twice = make_file("one.txt");
  // The second name raises the link count of one.txt, so even the original name is refused below.
  ASSERT_EQ(::link(twice.c_str(), at("two.txt").c_str()), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  // The error names the component that is the link, not the full path asked for. The last two rows
  // break the text rule, and its message comes back even though Real/../one.txt would lead to the
  // hard-linked file.
  const std::vector<Case> cases = {
      {at("Link/a.txt"), "Reparse points and hardlink aliases are unavailable: '" + at("Link") + "'"},
      {at("Link"), "Reparse points and hardlink aliases are unavailable: '" + at("Link") + "'"},
      {twice, "Reparse points and hardlink aliases are unavailable: '" + twice + "'"},
      {"relative/a.txt", policy_path_error()},
      {at("Real/../one.txt"), policy_path_error()},
  };
  for (const Case& c : cases) {
    auto pins = pin_existing_path({{c.path, FileAccessTier::Read}});
    ASSERT_FALSE(pins.has_value()) << c.path;
    EXPECT_EQ(pins.error(), c.error);
  }
}

TEST(PinOrder, AncestorsSortBeforeDescendants) {
  PathComponentLess less;
  EXPECT_TRUE(less("/", "/a"));
  EXPECT_TRUE(less("/a", "/a/b"));
  // In plain byte order '-' comes before '/', so "/a-b" would land between "/a" and "/a/b".
  // Comparing components puts "a" before "a-b" and keeps a folder's descendants directly behind
  // it.
  EXPECT_TRUE(less("/a/b", "/a-b"));
  EXPECT_TRUE(less("/a/z", "/a-b"));
  EXPECT_FALSE(less("/a/b", "/a/b"));
  EXPECT_TRUE(less("/A", "/a"));  // byte order, case kept
  // A byte that is not UTF-8 is no separator.
  EXPECT_TRUE(less("/a/b", "/a\xff" "b"));
  EXPECT_FALSE(less("/a\xff" "b", "/a/b"));
}

// Paths with long common prefixes order as their components do, wherever
// the first difference falls.
TEST(PinOrder, LongCommonPrefixesOrderComponentByComponent) {
  // Slow reference for the order: split at each slash and let the vectors compare. An empty
  // component is kept, so "/a//b" becomes "", "a", "", "b".
  const auto components = [](const std::string& path) {
    std::vector<std::string> parts{""};
    for (const char c : path) {
      if (c == '/') {
        parts.emplace_back();
      } else {
        parts.back().push_back(c);
      }
    }
    return parts;
  };
  // '-' and '.' sort below the slash as bytes, and \xff exposes a comparison that treats char as
  // signed.
  const std::string alphabet = "/ab-.\xff";
  // The fixed seed yields the same paths in every run, so a failure can be repeated.
  std::mt19937 random(7);
  const auto path = [&](const std::string& prefix) {
    std::string out = prefix;
    for (std::size_t n = random() % 12; n > 0; --n) out.push_back(alphabet[random() % alphabet.size()]);
    return out;
  };
  PathComponentLess less;
  for (int round = 0; round < 20000; ++round) {
    // Both paths share 5 to 44 leading bytes, which shifts the first difference across many
    // offsets. Each then gets up to 11 random characters.
    const std::string prefix = "/tmp/" + std::string(random() % 40, 'x');
    const std::string a = path(prefix), b = path(prefix);
    EXPECT_EQ(less(a, b), components(a) < components(b)) << a << " " << b;
  }
}

TEST(NormalizePolicyPath, KeepsCaseAndDropsOneTrailingSlash) {
  EXPECT_EQ(normalize_policy_path("/Data/Reports/").value(), "/Data/Reports");
  // The root's slash is the path itself and must not be dropped as a trailing one.
  EXPECT_EQ(normalize_policy_path("/").value(), "/");
  EXPECT_EQ(normalize_policy_path("/a/./b").error(), policy_path_error());
  EXPECT_EQ(normalize_policy_path("C:/data").error(), policy_path_error());
}

}  // namespace
}  // namespace morvane::file_access::testing

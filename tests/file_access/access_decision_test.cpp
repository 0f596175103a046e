/*
 * Checks the rules by which a list of access roots decides what may be done with a path. Paths are
 * compared by whole components, the kind and recursion of a root decide whether it covers a path,
 * and the covering roots are weighed into at most one grant. A refusal text results when that
 * grant is missing or lower than the tier required. Where an enterprise root covers the path, a
 * higher local tier cannot raise the result.
 */
#include "file_access/detail/access_decision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_access/access_root.hpp"

namespace morvane::file_access {
namespace {

using T = FileAccessTier;

// Derives the key from the path, so the two cannot disagree in a test. The defaults describe a
// usable, recursive folder; a file root has to pass its kind, and usually recursive as false, by
// hand.
EffectiveAccessRoot root(std::string path, std::string source, T tier, bool usable = true, std::string kind = "folder",
                         bool recursive = true) {
  return EffectiveAccessRoot{
      normalize_path_key(path), path, std::move(kind), std::move(source), recursive, usable, tier};
}

TEST(PathKeys, ComponentsAndCaseDecide) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // A common beginning is not enough: /database starts with /data but is a different component. A
  // path counts as under itself, and every absolute path is under "/".
  const std::vector<Case> cases = {
      {"/data", "/data", true},
      {"/data/x.txt", "/data", true},
      {"/data/Sub/x.txt", "/data", true},
      {"/database/x.txt", "/data", false},
      {"/data-old", "/data", false},
      {"/data/Reports/a", "/data/reports", false},  // case is never folded
      {"/DATA", "/data", false},
      {"/anything", "/", true},
      {"/", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_path_under(normalize_path_key(c.path), normalize_path_key(c.root)), c.under)
        << c.path << " under " << c.root;
  }
  EXPECT_EQ(normalize_path_key("/data/Reports"), "/data/Reports");
}

TEST(RootCoverage, RecursionKindAndRequestedFolder) {
  const auto recursive = root("/data", "permanent", T::Read);
  // Without recursion a folder root covers itself and the files directly in it, but no subfolder.
  // At that depth the folder flag of the request decides: /data/a.txt as a file is covered,
  // /data/Sub as a folder is not.
  const auto flat = root("/data", "permanent", T::Read, true, "folder", false);
  const auto file = root("/data/a.txt", "permanent", T::Read, true, "file", false);
  auto chain = root("/data", "temporary", T::Write, true, "folder", false);
  // A created key widens a flat root by one chain only: the folders on the way to the key and the
  // key itself. So /data/new and /data/new/deeper are covered, while /data/other, a sibling of
  // made.txt and anything below made.txt are not.
  chain.created_key = normalize_path_key("/data/new/deeper/made.txt");
  struct Case {
    const char* name;
    // A reference, so the roots must outlive the table; here both are locals of the same test.
    const EffectiveAccessRoot& root;
    const char* path;
    bool folder;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"recursive covers deep files", recursive, "/data/Sub/x.txt", false, true},
      {"recursive covers deep folders", recursive, "/data/Sub", true, true},
      {"recursive stops at component", recursive, "/database/x.txt", false, false},
      {"recursive keeps case", recursive, "/Data/x.txt", false, false},
      {"flat covers itself", flat, "/data", true, true},
      {"flat covers a direct file", flat, "/data/a.txt", false, true},
      {"flat refuses a direct folder", flat, "/data/Sub", true, false},
      {"flat refuses a deeper file", flat, "/data/Sub/a.txt", false, false},
      {"file covers itself", file, "/data/a.txt", false, true},
      {"file covers itself named as folder", file, "/data/a.txt", true, true},
      {"file covers nothing below", file, "/data/a.txt/b", false, false},
      {"file covers no sibling", file, "/data/b.txt", false, false},
      {"chain covers a direct file", chain, "/data/a.txt", false, true},
      {"chain covers its first new folder", chain, "/data/new", true, true},
      {"chain covers the folders down to its path", chain, "/data/new/deeper", true, true},
      {"chain covers its path", chain, "/data/new/deeper/made.txt", false, true},
      {"chain refuses another subfolder", chain, "/data/other", true, false},
      {"chain refuses a sibling of its path", chain, "/data/new/deeper/other.txt", false, false},
      {"chain refuses below its path", chain, "/data/new/deeper/made.txt/x", false, false},
      {"chain keeps components", chain, "/data/ne", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(root_covers_path(c.root, c.path, c.folder), c.covered) << c.name;
}

// One row of the table, always asked for /data/a.txt. tier and source must be both set or both
// empty, since the loop reads both as soon as a grant is expected.
struct DecisionCase {
  const char* name;
  std::vector<EffectiveAccessRoot> roots;
  std::optional<T> tier;              // of the grant for /data/a.txt, none for no grant
  std::optional<std::string> source;  // of the grant
};

// A built-in delete root that grants only read at and below `read_only`.
EffectiveAccessRoot capped(const std::string& path, const std::string& read_only) {
  // The cap takes effect before roots are compared: a built-in delete root capped to read loses to
  // a permanent write root. It is matched by components too, so the key /data/a does not cap
  // /data/a.txt.
  EffectiveAccessRoot out = root(path, "built_in", T::Delete);
  // Stored as given, without normalize_path_key, so callers have to pass a path that is already in
  // key form.
  out.read_only_key = read_only;
  return out;
}

// Among local roots the highest usable tier wins; at equal tiers temporary comes before permanent
// and permanent before built-in. Enterprise roots work the other way round: the lowest tier of
// those covering the path wins. With local delete and enterprise write and read, the grant is
// read. One unusable enterprise root covering the path leaves no grant at all, while one that does
// not cover it has no effect.
TEST(EffectiveGrant, DecisionRules) {
  const std::vector<DecisionCase> cases = {
      {"no root", {}, std::nullopt, std::nullopt},
      {"highest usable tier wins",
       {root("/data", "permanent", T::Write), root("/data/a.txt", "permanent", T::Read, true, "file")},
       T::Write,
       "permanent"},
      {"unusable roots grant nothing", {root("/data", "permanent", T::Delete, false)}, std::nullopt, std::nullopt},
      {"an unusable higher root is passed over",
       {root("/data", "permanent", T::Delete, false), root("/data", "node", T::Read)},
       T::Read,
       "node"},
      {"temporary beats permanent of the same tier",
       {root("/data", "permanent", T::Write), root("/data", "temporary", T::Write)},
       T::Write,
       "temporary"},
      {"permanent beats built-in of the same tier",
       {root("/data", "built_in", T::Delete), root("/data", "permanent", T::Delete)},
       T::Delete,
       "permanent"},
      {"enterprise lowest tier beats local delete",
       {root("/data", "permanent", T::Delete), root("/data", "enterprise", T::Write),
        root("/data/a.txt", "enterprise", T::Read, true, "file")},
       T::Read,
       "enterprise"},
      {"enterprise equal tiers: first in list",
       {root("/data", "enterprise", T::Write), root("/data/a.txt", "enterprise", T::Write, true, "file")},
       T::Write,
       "enterprise"},
      {"one unusable enterprise root blocks everything",
       {root("/data", "built_in", T::Delete), root("/data", "enterprise", T::Write),
        root("/data/a.txt", "enterprise", T::Delete, false, "file")},
       std::nullopt,
       std::nullopt},
      {"enterprise root elsewhere changes nothing",
       {root("/data", "permanent", T::Delete), root("/other", "enterprise", T::Read, false)},
       T::Delete,
       "permanent"},
      {"a read-only key caps its own root to read", {capped("/data", "/data")}, T::Read, "built_in"},
      {"a capped root loses to a lower tier of another source",
       {capped("/data", "/data"), root("/data", "permanent", T::Write)},
       T::Write,
       "permanent"},
      {"a read-only key elsewhere caps nothing", {capped("/data", "/data/b")}, T::Delete, "built_in"},
      {"a key that only begins alike caps nothing", {capped("/data", "/data/a")}, T::Delete, "built_in"},
  };
  for (const DecisionCase& c : cases) {
    auto grant = effective_grant_for_path("/data/a.txt", false, c.roots);
    // A mismatch ends the test here, which keeps the lines below from reading an expected tier
    // that is not there.
    ASSERT_EQ(grant.has_value(), c.tier.has_value()) << c.name;
    if (!grant) continue;
    EXPECT_EQ(grant->tier, *c.tier) << c.name;
    EXPECT_EQ(grant->source, *c.source) << c.name;
  }
}

// Tier and source are equal within each list, so only the path tells which root was chosen.
// Enterprise roots report the first in the list, /data, while the same pair as permanent roots
// reports the second, /data/a.txt.
TEST(EffectiveGrant, EqualTierEnterpriseReportsTheFirst) {
  const std::vector roots = {root("/data", "enterprise", T::Write),
                             root("/data/a.txt", "enterprise", T::Write, true, "file")};
  EXPECT_EQ(effective_grant_for_path("/data/a.txt", false, roots)->path, "/data");
  const std::vector locals = {root("/data", "permanent", T::Write),
                              root("/data/a.txt", "permanent", T::Write, true, "file")};
  EXPECT_EQ(effective_grant_for_path("/data/a.txt", false, locals)->path, "/data/a.txt");
}

// A grant allows its own tier and the lower ones, in the order read, write, delete. When an
// enterprise root is what refuses, the text says that local approval cannot help; otherwise it
// only says that the access is not approved. An unusable enterprise root refuses even read,
// although its own tier is delete.
TEST(AccessDenied, RefusalTextsNameTheRequiredTier) {
  struct Case {
    const char* name;
    std::vector<EffectiveAccessRoot> roots;
    const char* path;
    T required;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"write grant allows read", {root("/data", "permanent", T::Write)}, "/data/a.txt", T::Read, std::nullopt},
      {"write grant allows write", {root("/data", "permanent", T::Write)}, "/data/a.txt", T::Write, std::nullopt},
      {"write grant refuses delete",
       {root("/data", "permanent", T::Write)},
       "/data/a.txt",
       T::Delete,
       "delete access is not approved for '/data/a.txt'."},
      {"nothing covers", {}, "/data/a.txt", T::Read, "read access is not approved for '/data/a.txt'."},
      {"other case is another folder",
       {root("/data/Reports", "permanent", T::Delete)},
       "/data/reports/a.txt",
       T::Read,
       "read access is not approved for '/data/reports/a.txt'."},
      {"enterprise read under local delete",
       {root("/data", "permanent", T::Delete), root("/data", "enterprise", T::Read)},
       "/data/a.txt",
       T::Write,
       "Enterprise policy denies write access to '/data/a.txt'. Local approval cannot override this policy."},
      {"unusable enterprise root, even with a high tier",
       {root("/data", "built_in", T::Delete), root("/data", "enterprise", T::Delete, false)},
       "/data/a.txt",
       T::Read,
       "Enterprise policy denies read access to '/data/a.txt'. Local approval cannot override this policy."},
      {"built-in root grants delete",
       {root("/files", "built_in", T::Delete)},
       "/files/x/y.txt",
       T::Delete,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty result means that access is allowed. Otherwise the text names the tier asked for,
    // not the one granted.
    EXPECT_EQ(access_denied_error(c.path, false, c.required, c.roots), c.error) << c.name;
  }
}

TEST(ApprovedFolders, EveryFolderRootInOrderUsableOrNot) {
  // The file root is left out, but /gone stays although it is unusable, so a folder in this list
  // does not by itself mean that access would be granted.
  const std::vector roots = {root("/files", "built_in", T::Delete), root("/a.txt", "permanent", T::Read, true, "file"),
                             root("/gone", "permanent", T::Read, false), root("/srv", "enterprise", T::Read)};
  EXPECT_EQ(approved_folder_paths(roots), (std::vector<std::string>{"/files", "/gone", "/srv"}));
}

}  // namespace
}  // namespace morvane::file_access

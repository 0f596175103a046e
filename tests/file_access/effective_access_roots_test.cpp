/*
 * Checks how built-in, permanent, enterprise, node and temporary sources merge into one ordered
 * list of access roots, and how that list decides the tier of a path. The tests store grants and
 * policies through the fixture, load the list for the fixed time kNow, and hand it to
 * effective_grant_for_path and access_denied_error. Fixed indices work because the two built-in
 * roots take places 0 and 1, so stored entries start at 2. The last three tests turn to single
 * paths: which ones resolve, which are refused before the disk is read, and which can be pinned.
 */
#include "file_access/effective_access_roots.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_access/detail/access_decision.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_context_fixture.hpp"
#include "file_access/file_access_grant_storage.hpp"
#include "file_access/pinned_paths.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::file_access::testing {
namespace {

namespace fs = std::filesystem;
using T = FileAccessTier;

// Passed to the loader as the current time, so trust deadlines written as kNow plus or minus some
// seconds give the same result whatever the real clock says.
constexpr std::int64_t kNow = 2000000000;

class RootsTest : public FileAccessContextTest {
 protected:
  // A failed load is recorded and becomes an empty list, so a following size assertion stops the
  // test before it indexes. The streamed error() is evaluated only when the expectation fails, so
  // it is not called on a loaded value.
  std::vector<EffectiveAccessRoot> roots(const std::vector<TemporaryFileAccessGrant>& temporary = {}) {
    auto loaded = load_effective_access_roots(context_, temporary, kNow);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(std::vector<EffectiveAccessRoot>{});
  }
};

TEST_F(RootsTest, BuiltInRootsComeFirstAndGrantDelete) {
  EXPECT_EQ(context_.files_root, fs::canonical(folder_ / "data" / "files"));
  // The mask drops the set-id and sticky bits, leaving the nine rwx bits to compare: the owner has
  // full access, group and others have none.
  EXPECT_EQ(fs::status(context_.scratch_root).permissions() & fs::perms::all, fs::perms::owner_all);
  auto all = roots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, context_.files_root.string());
  EXPECT_EQ(all[1].path, context_.scratch_root.string());
  for (const auto& root : all) {
    EXPECT_EQ(root.source, "built_in");
    EXPECT_TRUE(root.usable && root.recursive);
    EXPECT_EQ(root.tier, T::Delete);
  }
  // The test never creates this file. Delete access follows from the path lying below a recursive
  // root.
  const std::string inside = (context_.scratch_root / "job" / "out.docx").string();
  EXPECT_EQ(access_denied_error(inside, false, T::Delete, all), std::nullopt);
  EXPECT_EQ(effective_grant_for_path(inside, false, all)->source, "built_in");

  // Only the files root holds back its enterprise folder.
  EXPECT_EQ(all[0].read_only_key, (context_.files_root / "enterprise").string());
  EXPECT_EQ(all[1].read_only_key, "");
  const std::string staged = (context_.files_root / "enterprise" / "staging" / "g" / "payload").string();
  // The files root grants delete, but a path below its read_only_key drops to read. Writing there
  // fails with the ordinary not-approved message, not the enterprise policy one.
  auto grant = effective_grant_for_path(staged, false, all);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->tier, T::Read);
  EXPECT_EQ(access_denied_error(staged, false, T::Write, all),
            fmt::format(fmt::runtime(kAccessNotApproved), "write", staged));
}

TEST_F(RootsTest, ListIsBuiltInPermanentEnterpriseNodeTemporary) {
  const std::string docs = make_folder("Docs");
  const std::string shared = make_folder("Shared");
  const std::string node = make_folder("Node");
  const std::string temp = make_file("Temp/t.txt");
  grant(docs, "folder", T::Write);
  policy("org", shared, T::Read, kNow + 10, "active");
  // Node entries go straight into the context, not the database. ReadOnly is expected to become
  // the read tier and Full the delete tier.
  context_.node_entries = {{"n1", node, "folder", ProcessFileAccessMode::ReadOnly},
                           {"n2", at("Node/gone.txt"), "file", ProcessFileAccessMode::Full}};

  // Only the first of these three becomes a root: the second has no tier and the third has a kind
  // that is neither file nor folder. That leaves 2 built-in + 1 permanent + 1 enterprise + 2 node
  // + 1 temporary = 7 entries.
  auto all = roots({{temp, "file", T::Write}, {docs, "folder", std::nullopt}, {docs, "archive", T::Read}});
  std::vector<std::string> sources;
  for (const auto& root : all) sources.push_back(root.source + ":" + root.path);
  EXPECT_THAT(sources, ::testing::ElementsAre("built_in:" + context_.files_root.string(),
                                              "built_in:" + context_.scratch_root.string(), "permanent:" + docs,
                                              "enterprise:" + shared, "node:" + node, "node:" + at("Node/gone.txt"),
                                              "temporary:" + temp));
  EXPECT_TRUE(all[2].usable);
  EXPECT_TRUE(all[3].usable);
  EXPECT_EQ(all[4].tier, T::Read);
  EXPECT_TRUE(all[4].recursive);
  EXPECT_EQ(all[5].tier, T::Delete);
  EXPECT_FALSE(all[5].usable);  // the node's file does not exist
  EXPECT_FALSE(all[5].recursive);
  EXPECT_EQ(all[6].tier, T::Write);
}

TEST_F(RootsTest, StoredGrantOfAMissingOrChangedPathIsUnusable) {
  const std::string gone = make_folder("Gone");
  const std::string now_file = make_file("WasFolder");
  grant(gone, "folder", T::Delete);
  grant(now_file, "folder", T::Delete);
  // The stored row outlives the folder. Both grants stay listed, one with nothing on disk and one
  // whose folder is now a file, so the list has 2 + 2 entries.
  fs::remove(gone);
  auto all = roots();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_FALSE(all[2].usable);
  EXPECT_FALSE(all[3].usable);
  // An unusable grant gives nothing, so even read is refused although the stored tier is delete.
  EXPECT_EQ(access_denied_error(at("Gone/a.txt"), false, T::Read, all),
            "read access is not approved for '" + at("Gone/a.txt") + "'.");
}

TEST_F(RootsTest, EnterpriseRootNeedsTrustAndAnActiveConnection) {
  struct Case {
    const char* name;
    std::int64_t trusted_until;
    std::optional<std::string> status;
    bool exists;
    bool usable;
  };
  // Trust must end strictly after the load time: kNow + 1 is usable, kNow itself is not. The later
  // rows have trust left, so a single other condition makes each of them fail.
  const std::vector<Case> cases = {
      {"trusted and active", kNow + 1, "active", true, true},
      {"trusted until this very second", kNow, "active", true, false},
      {"expired", kNow - 100, "active", true, false},
      {"connection not active", kNow + 100, "suspended", true, false},
      {"no connection row", kNow + 100, std::nullopt, true, false},
      {"folder missing", kNow + 100, "active", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id per case matters because connection rows are not cleared below. The case without
    // a connection runs as org4, which no earlier case has connected.
    const std::string enterprise = "org" + std::to_string(n++);
    const std::string path = c.exists ? make_folder("E/" + enterprise) : at("E/missing-" + enterprise);
    exec("DELETE FROM enterprise_file_access_policies");
    exec("DELETE FROM file_access_grants");
    policy(enterprise, path, T::Write, c.trusted_until, c.status);
    grant(path, "folder", T::Delete);

    auto all = roots();
    // Two built-in roots, the local grant at index 2 and the enterprise policy at index 3.
    ASSERT_EQ(all.size(), 4u) << c.name;
    EXPECT_EQ(all[3].source, "enterprise") << c.name;
    EXPECT_EQ(all[3].usable, c.usable) << c.name;
    // A usable policy caps the local delete grant at write; an unusable one blocks the path.
    auto granted = effective_grant_for_path(path + "/a.txt", false, all);
    EXPECT_EQ(granted.has_value(), c.usable) << c.name;
    if (granted) {
      EXPECT_EQ(granted->tier, T::Write) << c.name;
    }
    // The same refusal is expected on both routes: a usable policy stops at write, below the
    // requested delete, and an unusable one blocks the path altogether.
    EXPECT_EQ(
        access_denied_error(path + "/a.txt", false, T::Delete, all),
        "Enterprise policy denies delete access to '" + path + "/a.txt'. Local approval cannot override this policy.")
        << c.name;
  }
}

TEST_F(RootsTest, TemporaryGrantsWinTiesAndFailWhenTheirPathIsGone) {
  const std::string docs = make_folder("Docs");
  grant(docs, "folder", T::Write);
  // The temporary grant has the same folder and tier as the permanent one, so only the tie rule
  // can decide which source is reported.
  auto all = roots({{docs + "/", "folder", T::Write}});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].path, docs);  // normalized
  EXPECT_EQ(effective_grant_for_path(docs + "/a.txt", false, all)->source, "temporary");

  fs::remove(docs);
  // A temporary grant whose path is gone fails the whole load, whereas a stored grant in that
  // state is merely listed as unusable. The permanent grant for this folder is still stored and
  // does not stop the last load of this test.
  auto failed = load_effective_access_roots(context_, {{docs, "folder", T::Write}}, kNow);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Folder '" + docs + "' is unavailable.");
  failed = load_effective_access_roots(context_, {{at("nofile.txt"), "file", T::Read}}, kNow);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "File '" + at("nofile.txt") + "' is unavailable.");
  // Without a tier the grant is skipped before its path is looked at.
  EXPECT_TRUE(load_effective_access_roots(context_, {{docs, "folder", std::nullopt}}, kNow).has_value());
}

TEST_F(RootsTest, ResolveExistingChecksTheKind) {
  const std::string file = make_file("f.txt");
  const std::string folder = make_folder("d");
  EXPECT_EQ(resolve_existing_file(file).value(), file);
  EXPECT_EQ(resolve_existing_folder(folder + "/").value(), folder);
  EXPECT_EQ(resolve_existing_file(folder).error(), "File '" + folder + "' is unavailable.");
  EXPECT_EQ(resolve_existing_folder(file).error(), "Folder '" + file + "' is unavailable.");
  // A relative path gets the path-format error, not the unavailable one.
  EXPECT_EQ(resolve_existing_folder("rel").error(), policy_path_error());
}

// A path cut at a NUL names another file: every entry that takes a path
// refuses one with a control character before it looks at the disk.
TEST_F(RootsTest, ControlCharactersAreRefusedBeforeResolution) {
  using namespace std::string_literals;
  const std::string file = make_file("secret.txt");
  const std::string folder = make_folder("home");
  // The first two begin with paths that exist, so cutting them at the NUL would resolve to
  // something real. The s suffix keeps the NUL inside the string; a plain literal would end there.
  // The last one holds U+009B, a control character that takes two bytes in UTF-8.
  const std::string paths[] = {
      file + "\0.txt"s,
      folder + "\0/other"s,
      folder + "/a\nb",
      folder + "/a\tb",
      folder + "/a\x1b",
      folder + "/a\x7f",
      folder + "/a\xC2\x9b",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(normalize_policy_path(path).error(), policy_path_error());
    EXPECT_EQ(pin_existing_path({PinRequest{path, T::Read}}).error(), policy_path_error());
    EXPECT_EQ(resolve_existing_file(path).error(), policy_path_error());
    EXPECT_EQ(resolve_existing_folder(path).error(), policy_path_error());
    EXPECT_FALSE(is_access_root_usable(path, "file"));
    EXPECT_FALSE(is_access_root_usable(path, "folder"));
    EXPECT_FALSE(is_access_root_usable(path, "other"));
    auto temporary = load_effective_access_roots(context_, {{path, "file", T::Read}}, kNow);
    ASSERT_FALSE(temporary.has_value());
    EXPECT_EQ(temporary.error(), policy_path_error());
  }
}

TEST_F(RootsTest, UsableRootNeedsItsKindAndAPin) {
  const std::string file = make_file("f.txt");
  const std::string folder = make_folder("d");
  fs::create_symlink(file, root_ / "link.txt");
  EXPECT_TRUE(is_access_root_usable(file, "file"));
  EXPECT_FALSE(is_access_root_usable(file, "folder"));
  EXPECT_TRUE(is_access_root_usable(folder, "folder"));
  EXPECT_FALSE(is_access_root_usable(folder, "file"));
  EXPECT_FALSE(is_access_root_usable(at("link.txt"), "file"));  // a link is never pinned
  EXPECT_FALSE(is_access_root_usable(at("none"), "folder"));
  EXPECT_FALSE(is_access_root_usable("not absolute", "other"));

  // What pinning refuses on the way down is unusable too.
  const std::string inner = make_file("d/inner.txt");
  const std::string twice = make_file("twice.txt");
  // After this the file has two names, and a link count above one is enough to refuse it, even
  // under its original name.
  fs::create_hard_link(twice, root_ / "twice-alias.txt");
  fs::create_directory_symlink(folder, root_ / "dlink");
  EXPECT_TRUE(is_access_root_usable(inner, "file"));
  // The same file is usable at d/inner.txt just above, so the refusal comes from the route through
  // the link, not from the file.
  EXPECT_FALSE(is_access_root_usable(at("dlink/inner.txt"), "file"));  // a link above the file
  EXPECT_FALSE(is_access_root_usable(at("dlink"), "folder"));
  EXPECT_FALSE(is_access_root_usable(twice, "file"));  // a second hard link
  EXPECT_FALSE(is_access_root_usable(at("d/gone"), "file"));
}

}  // namespace
}  // namespace morvane::file_access::testing

/*
 * Checks how grants, enterprise policies and read-only node entries combine into one decision on
 * local paths, and what a granted authorization then guarantees. A test builds folders, stores
 * grants or policies, and asks for a tier on a path; the answer is an error text or an
 * authorization carrying pins. Later tests change the file system or the grants between that
 * decision and the use of it, to show that the pins and the read lock hold. The remaining ones
 * cover the helpers around it: status probes, destination checks, grant storage, office output and
 * result JSON.
 */
#include "file_access/local_path_authorization.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_access/detail/access_decision.hpp"
#include "file_access/file_access_context_fixture.hpp"
#include "file_access/file_access_grant_upsert.hpp"
#include "file_access/file_access_status.hpp"
#include "file_access/detail/file_operation_result.hpp"
#include "file_access/office_output.hpp"
#include "file_access/pinned_outputs.hpp"
#include "file_access/process_node_access.hpp"

namespace morvane::file_access::testing {
namespace {

namespace fs = std::filesystem;
using T = FileAccessTier;

// Wraps the common case of a single request without a hook. The caller has to keep the returned
// value alive for as long as it needs the pins, and drop it before storing a grant.
class AuthorizeTest : public FileAccessContextTest {
 protected:
  std::expected<LocalPathAuthorization, std::string> authorize(const std::string& path, T tier, bool is_folder = false) {
    return authorize_local_paths(context_, {LocalPathRequest{path, tier, is_folder}}, {});
  }
};

TEST_F(AuthorizeTest, EnterpriseReadPolicyOverridesALocalWriteGrant) {
  const std::string w = make_folder("w");
  const std::string file = make_file("w/a.txt");
  grant(w, "folder", T::Write);
  active_policy("ent", file, T::Read, "file");
  // The folder grant would allow this write, but the policy on the file itself caps it at read.
  EXPECT_EQ(authorize(file, T::Write).error(),
            fmt::format(fmt::runtime(kEnterpriseDenied), "write", file));
  // The policy still permits reading, and the file that exists is itself pinned.
  auto read = authorize(file, T::Read);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->pins.contains(file));
}

TEST_F(AuthorizeTest, MissingFoldersOfANewFileNeedWriteToo) {
  const std::string a = make_folder("A");
  grant(a, "folder", T::Write);
  // B does not exist yet, so it cannot be pinned. The pin sits on A, the nearest folder that
  // exists, and B is checked as a folder still to be made.
  auto deep = authorize(at("A/B/c.txt"), T::Write);
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_TRUE(deep->pins.contains(a));
  EXPECT_FALSE(deep->pins.contains(at("A/B")));

  // A non-recursive grant covers only the files directly inside.
  exec("UPDATE file_access_grants SET recursive = 0");
  // c.txt lies two levels below A, out of reach of the grant once it is no longer recursive, while
  // A/c.txt lies directly inside.
  EXPECT_EQ(authorize(at("A/B/c.txt"), T::Write).error(),
            fmt::format(fmt::runtime(kAccessNotApproved), "write", at("A/B/c.txt")));
  EXPECT_TRUE(authorize(at("A/c.txt"), T::Write).has_value());
}

// A batch checks every missing folder of every request, also where the
// requests before it share all but the last of them.
TEST_F(AuthorizeTest, EachMissingFolderOfABatchIsCheckedWhateverCameBefore) {
  grant(make_folder("A"), "folder", T::Write);
  // A policy on the path of a missing folder, not on what is below it.
  active_policy("ent", at("A/N/y"), T::Read, "file");
  // Each path becomes a write request for a file, and the whole list goes through one call, so a
  // single refused path fails the batch.
  const auto batch = [&](std::vector<std::string> paths) {
    std::vector<LocalPathRequest> requests;
    for (auto& path : paths) requests.push_back({at(path), T::Write, false});
    return authorize_local_paths(context_, requests, {});
  };
  auto single = batch({"A/N/y/2.txt"});
  ASSERT_FALSE(single.has_value()) << "the folder y is made on the way";
  // The closing quote after the path makes sure the error names the folder y itself and not the
  // file A/N/y/2.txt below it.
  EXPECT_NE(single.error().find(at("A/N/y") + "'"), std::string::npos) << single.error();
  // The first two requests already cover A and A/N, and only y is new in the third. Skipping
  // folders on the strength of the earlier requests would miss the policy on y, so the error must
  // equal the one for the single request.
  auto shared = batch({"A/N/1.txt", "A/N/3.txt", "A/N/y/2.txt"});
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error(), single.error());
  // Without y the same missing folder N is allowed, and again only the existing folder A is
  // pinned.
  auto allowed = batch({"A/N/1.txt", "A/N/3.txt"});
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  EXPECT_TRUE(allowed->pins.contains(at("A")));
  EXPECT_FALSE(allowed->pins.contains(at("A/N")));
}

TEST_F(AuthorizeTest, FolderHoldingAManagedPathCannotBeChangedBeyondThePolicy) {
  const std::string work = make_folder("Work");
  make_file("Work/Managed/x.txt");
  grant(work, "folder", T::Delete);
  active_policy("ent", at("Work/Managed"), T::Read);
  // The grant allows deleting Work, but that would also delete Managed, where the policy allows
  // only reading.
  EXPECT_EQ(authorize(work, T::Delete, true).error(), kRestrictedDescendant);
  // Reading the whole folder stays within the policy, and so does writing a file beside the
  // managed folder.
  EXPECT_TRUE(authorize(work, T::Read, true).has_value());
  EXPECT_TRUE(authorize(at("Work/other.txt"), T::Write).has_value());
}

TEST_F(AuthorizeTest, EnterpriseFolderUnderTheFilesRootIsReadOnlyToItsOwnGrant) {
  const fs::path files = context_.files_root;
  // No grant is stored before the cases run, so what they are allowed comes from the files root of
  // the context alone.
  fs::create_directories(files / "enterprise" / "staging" / "gen-1" / "art");
  fs::create_directories(files / "workspace" / "c-1");
  const std::string payload = (files / "enterprise" / "staging" / "gen-1" / "art" / "payload").string();
  { std::ofstream(payload) << "staged"; }
  const std::string files_text = files.string();
  const std::string enterprise = (files / "enterprise").string();

  // An empty error means that the request has to be authorized; otherwise the text must match
  // exactly.
  struct Case {
    std::string path;
    T tier;
    bool is_folder;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {payload, T::Read, false, std::nullopt},
      {(files / "enterprise" / "staging").string(), T::Read, true, std::nullopt},
      {payload, T::Write, false, fmt::format(fmt::runtime(kAccessNotApproved), "write", payload)},
      {payload, T::Delete, false, fmt::format(fmt::runtime(kAccessNotApproved), "delete", payload)},
      {(files / "enterprise" / "new.txt").string(), T::Write, false,
       fmt::format(fmt::runtime(kAccessNotApproved), "write", (files / "enterprise" / "new.txt").string())},
      {enterprise, T::Delete, true, fmt::format(fmt::runtime(kAccessNotApproved), "delete", enterprise)},
      // Changing a folder that holds it as a whole would carry it away.
      {files_text, T::Delete, true, std::string(kRestrictedDescendant)},
      {files_text, T::Read, true, std::nullopt},
      // Only that folder: a sibling whose name begins alike, and the rest of
      // the files root, keep the full grant.
      {(files / "enterprise-notes.txt").string(), T::Delete, false, std::nullopt},
      {(files / "workspace" / "c-1").string(), T::Delete, true, std::nullopt},
      {(files / "workspace" / "c-1" / "a.txt").string(), T::Write, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(json::enum_text(c.tier)));
    // The result lives for one pass only, so no authorization is still held when the grant is
    // stored after the loop.
    auto authorized = authorize(c.path, c.tier, c.is_folder);
    if (c.error) {
      ASSERT_FALSE(authorized.has_value());
      EXPECT_EQ(authorized.error(), *c.error);
    } else {
      EXPECT_TRUE(authorized.has_value()) << authorized.error();
    }
  }

  // A grant of the user's own still reaches it; the cap is the files root's.
  grant(enterprise, "folder", T::Write);
  EXPECT_TRUE(authorize(payload, T::Write).has_value());
}

TEST_F(AuthorizeTest, ManagedRootGoneBetweenPinsAndIoIsRefused) {
  const std::string w = make_folder("w");
  const std::string managed = make_folder("w/Managed");
  const std::string managed_file = make_file("w/Managed/x.txt");
  const std::string policy_file = make_file("w/policy.txt");
  const std::string other = make_file("w/other.txt");
  grant(w, "folder", T::Write);
  // Both policies allow writing, as does the grant, so a refusal below can only come from a
  // managed path that changed.
  active_policy("ent", managed, T::Write);
  active_policy("ent2", policy_file, T::Write, "file");

  // The change is handed to authorize_local_paths as its last argument and runs inside that call,
  // after the pins are taken. Setting it off before the call would test an ordinary missing path
  // instead.
  struct Case {
    std::string name;
    std::string request;
    std::function<void()> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"folder renamed away", managed_file, [&] { fs::rename(managed, at("w/Aside")); }, true},
      {"folder replaced by a file", managed_file,
       [&] {
         // The folder has to move away first, because a file cannot be opened for writing at a
         // path that a folder holds.
         fs::rename(managed, at("w/Aside"));
         std::ofstream(managed) << "not a folder";
       },
       true},
      {"file replaced by a folder", policy_file,
       [&] {
         fs::remove(policy_file);
         fs::create_directory(policy_file);
       },
       true},
      {"nothing changed", managed_file, [] {}, false},
      // Only the managed roots that cover a request are looked at again.
      {"a root that covers no request", other, [&] { fs::rename(managed, at("w/Aside")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same tree. Aside must go first, as a rename onto a folder with
    // contents fails, and remove_all copes with whatever the last case left: a file, a folder or
    // nothing.
    fs::remove_all(at("w/Aside"));
    fs::remove_all(managed);
    fs::remove_all(policy_file);
    make_file("w/Managed/x.txt");
    make_file("w/policy.txt");
    auto authorized = authorize_local_paths(context_, {LocalPathRequest{c.request, T::Write, false}}, {}, c.change);
    if (c.refused) {
      // A managed root that is missing or has changed its kind gives the same error in each
      // refused case.
      ASSERT_FALSE(authorized.has_value());
      EXPECT_EQ(authorized.error(), kManagedPathUnavailable);
    } else {
      EXPECT_TRUE(authorized.has_value()) << authorized.error();
    }
  }
}

TEST_F(AuthorizeTest, AuthorizationHoldsTheReadLockUntilDropped) {
  const std::string w = make_folder("w");
  grant(w, "folder", T::Write);
  auto held = authorize(w, T::Read, true);
  ASSERT_TRUE(held.has_value()) << held.error();
  // Atomic because the writer's thread sets it while this thread reads it.
  std::atomic<bool> stored{false};
  // Storing a grant needs the lock that the authorization holds for reading, so it runs on its own
  // thread; called here directly, it would wait for a lock that this same thread keeps.
  auto writer = std::async(std::launch::async, [&] {
    auto done = upsert_file_access_grant(context_, w, "folder", T::Delete);
    stored = true;
    return done;
  });
  // A timeout is the expected outcome: after 200 ms the writer is still waiting, and no grant has
  // been stored.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(stored);
  { auto dropped = std::move(*held); }
  // The authorization was moved into a temporary and destroyed there. Overwriting held with an
  // error removes the emptied remainder too, so nothing is left that could keep the lock.
  held = std::unexpected(std::string("dropped"));
  // Ten seconds is only an upper limit for a slow machine; the wait ends as soon as the writer is
  // done.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(writer.get().has_value());
}

TEST_F(AuthorizeTest, ReadOnlyNodeEntryForbidsChangesWhateverTheGrants) {
  const std::string work = make_folder("Work");
  const std::string docs = make_folder("Work/Docs");
  const std::string file = make_file("Work/Docs/a.txt");
  grant(work, "folder", T::Delete);
  // Only e1 is taken over, since e2 has full access and forbids nothing. Adding e1 a second time
  // leaves the list at one entry.
  add_read_only_node_entries(context_, {ProcessFileAccessEntry{"e1", docs, "folder", ProcessFileAccessMode::ReadOnly},
                                        ProcessFileAccessEntry{"e2", work, "folder", ProcessFileAccessMode::Full}});
  ASSERT_EQ(context_.read_only_entries.size(), 1u);
  add_read_only_node_entries(context_, {ProcessFileAccessEntry{"e1", docs, "folder", ProcessFileAccessMode::ReadOnly}});
  EXPECT_EQ(context_.read_only_entries.size(), 1u);

  auto read = authorize(file, T::Read);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The folder of the read-only entry is pinned along with the request.
  EXPECT_TRUE(read->pins.contains(docs));
  EXPECT_EQ(authorize(file, T::Write).error(), fmt::format(fmt::runtime(kNodeReadOnly), file));
  // Work itself is not read-only, but deleting it would take Docs with it. The error names the
  // requested folder, not the entry that blocks it.
  EXPECT_EQ(authorize(work, T::Delete, true).error(), fmt::format(fmt::runtime(kNodeReadOnly), work));

  // Once an entry's folder is gone its limit can no longer be checked, so even a read of
  // Work/b.txt, which lies outside Docs, is refused.
  fs::remove_all(docs);
  EXPECT_EQ(authorize(at("Work/b.txt"), T::Read).error(),
            fmt::format(fmt::runtime(kNodeEntryUnavailable), "folder", docs));
}

TEST_F(AuthorizeTest, NodeSelectionIsCheckedAgainstEnterprisePolicy) {
  const std::string open = make_folder("Open");
  const std::string managed = make_folder("Managed");
  // Open has neither a grant nor a policy, and the selection still resolves.
  context_.node_entries = {ProcessFileAccessEntry{"a", open, "folder", ProcessFileAccessMode::Full}};
  EXPECT_TRUE(resolve_process_node_access(context_).has_value());
  context_.node_entries.push_back(ProcessFileAccessEntry{"b", managed, "folder", ProcessFileAccessMode::Full});
  active_policy("ent", managed, T::Read);
  // Full access is checked as the delete tier, which is why the error says "delete" although the
  // test never asks for a deletion. One refused entry fails the whole selection.
  EXPECT_EQ(resolve_process_node_access(context_).error(),
            fmt::format(fmt::runtime(kEnterpriseDenied), "delete", managed));
}

TEST_F(AuthorizeTest, StatusProbesReportWithoutPinning) {
  const std::string folder = make_folder("S");
  const std::string file = make_file("S/a.txt");
  grant(folder, "folder", T::Write);

  auto status = file_access_status(context_, file, "file", T::Write, {});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->to_json(), (nlohmann::json{{"path", file}, {"kind", "file"}, {"granted", true}, {"tier", "write"}}));
  // A tier above the grant is a normal answer with granted set to false, while an unknown kind is
  // an error.
  EXPECT_FALSE(file_access_status(context_, file, "file", T::Delete, {})->granted);
  EXPECT_EQ(file_access_status(context_, file, "link", T::Read, {}).error(), kAccessKindInvalid);

  // New does not exist, so the answer is about S, the nearest existing folder, and its kind is
  // "folder" although a file was asked for. The JSON has no tier here.
  auto fresh = new_path_access_status(context_, at("S/New/x.txt"), T::Write, {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(fresh->to_json(), (nlohmann::json{{"path", folder}, {"kind", "folder"}, {"granted", true}}));
  auto outside = new_path_access_status(context_, at("Elsewhere/x.txt"), T::Write, {});
  ASSERT_TRUE(outside.has_value()) << outside.error();
  // Elsewhere is missing as well, so the search climbs to the root, which no grant covers.
  EXPECT_EQ(outside->path, root_.string());
  EXPECT_FALSE(outside->granted);
}

TEST_F(AuthorizeTest, NewDestinationsAndWhitelistChecks) {
  const std::string folder = make_folder("N");
  const std::string file = make_file("N/a.txt");
  make_file("Other/b.txt");
  grant(folder, "folder", T::Write);
  // A free path in a granted folder comes back unchanged; a taken one and one outside the grants
  // fail with different errors.
  EXPECT_EQ(resolve_new_destination(context_, at("N/new.txt"), {}).value(), at("N/new.txt"));
  EXPECT_EQ(resolve_new_destination(context_, file, {}).error(), fmt::format(fmt::runtime(kDestinationExists), file));
  EXPECT_EQ(resolve_new_destination(context_, at("Other/c.txt"), {}).error(),
            fmt::format(fmt::runtime(kDestinationNotWhitelisted), at("Other/c.txt")));
  EXPECT_EQ(require_file_in_whitelisted_path(context_, file, {}).value(), file);
  EXPECT_EQ(require_file_in_whitelisted_path(context_, at("Other/b.txt"), {}).error(),
            fmt::format(fmt::runtime(kFileNotWhitelisted), at("Other/b.txt")));
  EXPECT_EQ(require_folder_in_whitelisted_path(context_, at("Other"), {}).error(),
            fmt::format(fmt::runtime(kFolderNotWhitelisted), at("Other")));
  // Three missing levels, z, y and x, are climbed before N is found.
  EXPECT_EQ(nearest_existing_ancestor(at("N/x/y/z")).value(), folder);
}

TEST_F(AuthorizeTest, ApprovingTheSamePathTwiceKeepsOneGrant) {
  const std::string folder = make_folder("G");
  auto first = upsert_file_access_grant(context_, folder, "folder", T::Read);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The second approval updates the stored row instead of adding one: the id stays the same, and
  // the tier rises from read to delete.
  auto second = upsert_file_access_grant(context_, folder, "folder", T::Delete);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->id, second->id);
  EXPECT_TRUE(second->recursive);
  EXPECT_EQ(second->owner, "user");
  auto stored = list_file_access_grants(db());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().tier, T::Delete);
  EXPECT_EQ(upsert_file_access_grant(context_, folder, "link", T::Read).error(), kAccessKindInvalid);
}

// Between the authorization and the I/O a granted folder is renamed away
// and replaced by a link to a folder outside every grant: the write through
// the authorization fails, and nothing outside the grant changes.
TEST_F(AuthorizeTest, ComponentSwappedForALinkAfterAuthorizationIsNeverFollowed) {
  const std::string granted = make_folder("granted");
  const std::string sub = make_folder("granted/sub");
  const std::string victim = make_file("granted/sub/victim.txt", "granted");
  // The outside folder holds a file of the same name, so a delete that followed the link would
  // find a target there and the test would notice.
  const std::string outside = make_folder("outside");
  const std::string outside_victim = make_file("outside/victim.txt", "outside");
  grant(granted, "folder", T::Delete);

  // One call covers a file still to be created and one to be deleted; the delete grant is enough
  // for both.
  auto authorized = authorize_local_paths(context_,
                                          {LocalPathRequest{at("granted/sub/new.txt"), T::Write, false},
                                           LocalPathRequest{victim, T::Delete, false}},
                                          {});
  ASSERT_TRUE(authorized.has_value()) << authorized.error();
  // The real folder keeps its contents under a new name, and the old path now leads outside.
  fs::rename(sub, at("granted/sub-away"));
  fs::create_directory_symlink(outside, sub);

  EXPECT_FALSE(write_new_file_pinned(authorized->pins, at("granted/sub/new.txt"), "x", false, false).has_value());
  EXPECT_FALSE(delete_pinned_path(authorized->pins, victim).has_value());
  EXPECT_FALSE(fs::exists(at("outside/new.txt")));
  EXPECT_TRUE(fs::exists(outside_victim));
  // The moved folder must be untouched too: the operations fail outright and do not carry on in
  // the folder that was authorized under its old name.
  EXPECT_TRUE(fs::exists(at("granted/sub-away/victim.txt")));
  EXPECT_FALSE(fs::exists(at("granted/sub-away/new.txt")));
}

TEST_F(AuthorizeTest, OfficeOutputAndOperationResult) {
  // This only works out a path of the form scratch root, folder, output.docx. Nothing exists on
  // disk until create_office_output_folder is called with it.
  const fs::path out = office_output_path(context_, "docx");
  EXPECT_EQ(out.parent_path().parent_path(), context_.scratch_root);
  EXPECT_TRUE(out.parent_path().filename().string().starts_with("office"));
  EXPECT_EQ(out.filename(), "output.docx");
  EXPECT_FALSE(fs::exists(out.parent_path()));
  auto pins = create_office_output_folder(out);
  ASSERT_TRUE(pins.has_value()) << pins.error();
  // Comparing all permission bits shows that the owner has full access and that group and others
  // have none.
  EXPECT_EQ(fs::status(out.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(pins->contains(out.parent_path().string()));
  // The new path comes second and the old one third. Without an old path the key stays in the JSON
  // with the value null.
  EXPECT_EQ(file_operation_result_json("move_file", "/a/b", std::string("/a/c")),
            (nlohmann::json{{"ok", true}, {"operation", "move_file"}, {"path", "/a/b"}, {"previousPath", "/a/c"}}));
  EXPECT_TRUE(file_operation_result_json("create_folder", "/a", std::nullopt)["previousPath"].is_null());
}

}  // namespace
}  // namespace morvane::file_access::testing

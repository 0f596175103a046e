/*
 * Checks how the application state is built, shared between clones and shut down, and how the data
 * folder and the PDF library paths are worked out. Several tests build a real state in a temporary
 * folder and then examine it through the file system, a clone or a second build. A folder has one
 * owner at a time, so the storage of one state must be shut down before another build there can
 * succeed. The recorded PDF paths belong to the process and not to a state, which the set-up tests
 * allow for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/data_folder.hpp"
#include "app/pdf_library_candidates.hpp"
#include "app/setup_application.hpp"
#include "app_test_support.hpp"
#include "db/db_handle.hpp"
#include "db/kernel_shutdown.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Keeps the nine permission bits and drops the file type. If stat fails, the zeroed struct yields
// 0, so a comparison with 0700 or 0600 fails as well.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Makes the missing parent folders too. The stream is a temporary, so the byte is written and the
// file closed by the end of the statement.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class AppStateTest : public ::testing::Test {
 protected:
  // States are locals of the test bodies, so they are destroyed before the runtime stops here.
  ~AppStateTest() override { runtime_.stop(); }

  TempFolder folder_;
  async::Runtime runtime_{async::RuntimeOptions{2, 2}};
};

TEST_F(AppStateTest, BuildCreatesTheDataFolderAndOwnsTheDatabase) {
  // Neither "share" nor "nested" exists yet, so the build has to make the parents as well as the
  // folder itself.
  const fs::path data = folder_.path() / "share" / "nested" / "com.morvane.desktop";
  auto state = build_app_state(data, runtime_, platform::make_memory_credential_store());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / kDatabaseFileName), 0600u);
  EXPECT_TRUE(state->storage.kernel().has_value());
  EXPECT_FALSE(state->supervisor.is_active());
  // The settings' secrets and the state's own secret store reach one credential store.
  EXPECT_EQ(state->secrets.credentials_handle(), state->tools.settings_repository.secrets.credentials_handle());
  EXPECT_EQ(state->secrets.credentials_handle(), state->services.secrets.credentials_handle());

  // A second owner of the same folder is refused by the ownership lock.
  auto second = build_app_state(data, runtime_, platform::make_memory_credential_store());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("database.lock"), std::string::npos) << second.error();
  EXPECT_TRUE(state->storage.kernel().has_value()) << "the first owner was disturbed";

  // Every database handle of the state shares the one kernel slot.
  auto clone = clone_app_state(*state);
  // Shutting down through one handle of the clone must be seen by the original's handles too,
  // which the loop below checks one by one.
  ASSERT_TRUE(db::shutdown_storage(clone.services.db).has_value());
  for (const db::DbHandle* handle : {&state->storage, &state->services.db, &state->services.storage, &clone.storage}) {
    auto kernel = handle->kernel();
    ASSERT_FALSE(kernel.has_value());
    EXPECT_EQ(kernel.error(), db::kKernelNotStarted);
  }

  // Once the first has shut down, the folder can be owned again; nothing is recreated.
  auto again = build_app_state(data, runtime_, platform::make_memory_credential_store());
  ASSERT_TRUE(again.has_value()) << again.error();
  (void)db::shutdown_storage(again->storage);
}

TEST_F(AppStateTest, BuildFailsWhereTheDataFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions are.
  const fs::path blocker = folder_.path() / "file";
  touch(blocker);
  auto state = build_app_state(blocker / "com.morvane.desktop", runtime_, platform::make_memory_credential_store());
  ASSERT_FALSE(state.has_value());
  EXPECT_FALSE(state.error().empty());
}

TEST_F(AppStateTest, BuildMakesThePrivateFileFoldersOfFileAccess) {
  const fs::path data = folder_.path() / "data";
  auto state = build_app_state(data, runtime_, platform::make_memory_credential_store());
  ASSERT_TRUE(state.has_value()) << state.error();
  // canonical() needs an existing path, so these comparisons also prove that the folders were
  // made, and that the state holds them with links resolved.
  EXPECT_EQ(state->tools.file_access.files_root, fs::canonical(data / "files"));
  EXPECT_EQ(state->tools.file_access.scratch_root, fs::canonical(data / "scratch"));
  EXPECT_EQ(mode_of(data / "files"), 0700u);
  EXPECT_EQ(mode_of(data / "scratch"), 0700u);
  EXPECT_TRUE(state->tools.file_access.node_entries.empty());
  EXPECT_TRUE(state->services.tools.file_access.db.kernel().has_value());
  ASSERT_TRUE(db::shutdown_storage(state->storage).has_value());

  // A file where the scratch folder belongs ends the build, and the database is let go.
  const fs::path blocked = folder_.path() / "blocked";
  touch(blocked / "scratch");
  auto failed = build_app_state(blocked, runtime_, platform::make_memory_credential_store());
  ASSERT_FALSE(failed.has_value());
  const std::string prefix = "Failed to create private scratch folder '" + (blocked / "scratch").string() + "': ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's own reason follows the prefix and is left open.
  EXPECT_EQ(failed.error().rfind(prefix, 0), 0u) << failed.error();
  fs::remove(blocked / "scratch");
  // With the blocking file gone, the same folder must build. This would fail if the failed build
  // still held the ownership lock.
  auto retried = build_app_state(blocked, runtime_, platform::make_memory_credential_store());
  ASSERT_TRUE(retried.has_value()) << retried.error();
  (void)db::shutdown_storage(retried->storage);
}

TEST_F(AppStateTest, ClonesShareEveryHandle) {
  auto state = build_app_state(folder_.path() / "data", runtime_, platform::make_memory_credential_store());
  ASSERT_TRUE(state.has_value()) << state.error();
  AppState clone = clone_app_state(*state);

  // Registered through the clone and cancelled through the original: the token turns cancelled
  // only if both reach one registry.
  auto registration = clone.services.executions.register_execution("attempt-1");
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(state->services.executions.cancel_execution("attempt-1"), true);
  EXPECT_TRUE(registration->token().is_cancelled());

  // Subscribed before the clone publishes, so the event cannot slip past before anyone listens.
  auto subscription = state->events.subscribe_app_events();
  clone.services.events.publish_app_event("delegation.changed", "plan-1");
  auto next = subscription.next_app_event_until(std::chrono::steady_clock::now() + testing::kWait);
  ASSERT_TRUE(next.has_value());

  {
    // The block limits how long the clone's guard lives. While it is held the original cannot take
    // the lock; after the block it can, and it finds the mark the clone's guard left.
    auto guard = clone.services_started.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(state->services_started.try_lock().has_value()) << "the start lock is not shared";
    EXPECT_FALSE(guard->started());
    guard->mark_started();
  }
  auto guard = state->services_started.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->started());

  (void)db::shutdown_storage(state->storage);
}

TEST_F(AppStateTest, AStartWaitsForTheStartInProgress) {
  ServicesStarted services_started;
  auto held = services_started.try_lock();
  ASSERT_TRUE(held.has_value());

  // The second start blocks its thread until the lock is free, so it runs on a thread of its own
  // while this one holds the guard.
  auto waiting = std::async(std::launch::async, [&] {
    auto guard = runtime_.block_on(services_started.lock());
    return guard.has_value() && guard->started();
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Mark first, release second. The other way round, the waiting start could take the lock in
  // between and see services that are not started.
  held->mark_started();
  held.reset();
  ASSERT_EQ(waiting.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_TRUE(waiting.get()) << "the second start did not see the first one's mark";
}

TEST_F(AppStateTest, SetupRefusesAnyOtherIdentifierAndCreatesNothing) {
  const fs::path data = folder_.path() / "com.morvane.desktop";
  // Compared with its earlier value and not with null, because another test in the same process
  // may already have recorded a list.
  const auto* recorded_before = pdf_library_candidates();
  // Each value misses the accepted identifier by a little: a capital, a trailing space, a letter
  // lost or added, nothing at all, a line break. The match must therefore be exact, with no
  // trimming or case folding.
  for (std::string identifier : {"Com.morvane.desktop", "com.morvane.desktop ", "com.morvane.deskto",
                                 "com.morvane.desktopx", "", "com.morvane.desktop\n"}) {
    SCOPED_TRACE(identifier);
    auto state = setup_application(SetupInputs{identifier, data, folder_.path()}, runtime_);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), kSourceDevelopmentProfile);
    EXPECT_EQ(setup_failure_text(state.error()),
              "Failed to setup app: A source-development profile cannot be built as a release application.");
    EXPECT_FALSE(fs::exists(data));
  }
  EXPECT_EQ(pdf_library_candidates(), recorded_before) << "a refused set-up recorded the PDF library";
}

TEST_F(AppStateTest, SetupBuildsTheStateAndRecordsThePdfLibraryOnce) {
  const fs::path install = folder_.path() / "install";
  touch(install / "lib" / "morvane" / kPdfLibraryFileName);
  touch(install / "bin" / kPdfLibraryFileName);

  // Only the "bin" folder is passed in. The "lib/morvane" candidate is derived from its parent and
  // comes first in the list.
  auto state = setup_application(SetupInputs{"com.morvane.desktop", folder_.path() / "data", install / "bin"}, runtime_);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto* candidates = pdf_library_candidates();
  ASSERT_NE(candidates, nullptr);
  EXPECT_EQ(*candidates, (std::vector<fs::path>{install / "lib" / "morvane" / kPdfLibraryFileName,
                                                install / "bin" / kPdfLibraryFileName}));
  // The first record stands: a second one is refused, even an empty one, and the two paths remain.
  EXPECT_FALSE(set_pdf_library_candidates({}));
  EXPECT_EQ(pdf_library_candidates()->size(), 2u);
  (void)db::shutdown_storage(state->storage);
}

// Both installation paths stay candidates whether or not a file is there
// yet, so a library installed after a failed load is found by the next one.
TEST(PdfLibraryCandidatesTest, KeepsBothInstallationPathsInOrder) {
  // The expected list is the same in both rounds, so the result cannot depend on whether the file
  // exists.
  for (const bool installed : {false, true}) {
    TempFolder folder;
    fs::create_directories(folder.path() / "bin");
    if (installed) touch(folder.path() / "lib" / "morvane" / kPdfLibraryFileName);
    EXPECT_EQ(resolve_pdf_library_candidates(folder.path() / "bin"),
              (std::vector<fs::path>{folder.path() / "lib" / "morvane" / kPdfLibraryFileName,
                                     folder.path() / "bin" / kPdfLibraryFileName}));
  }
}

TEST(DataFolderTest, FollowsTheUsersDataHome) {
  // A null pointer stands for a variable that is not set, which is a different case from an empty
  // one.
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", "/data/com.morvane.desktop"},
      {"/data/", "/home/u", "/data/com.morvane.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/com.morvane.desktop"},
      // Empty or relative values are ignored, as the base directory convention asks.
      {"", "/home/u", "/home/u/.local/share/com.morvane.desktop"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.morvane.desktop"},
  };
  for (const auto& c : cases) {
    // The trace needs a real string, so an unset value gets a label.
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    auto folder = resolve_data_folder(kAppIdentifier, c.xdg, c.home);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->lexically_normal(), fs::path(c.expected));
  }
  // Without either, the account's home folder is used.
  auto fallback = resolve_data_folder(kAppIdentifier, nullptr, nullptr);
  ASSERT_TRUE(fallback.has_value());
  // The account's home differs between machines, so only the last component and the absoluteness
  // are checked.
  EXPECT_EQ(fallback->filename(), "com.morvane.desktop");
  EXPECT_TRUE(fallback->is_absolute());
}

}  // namespace
}  // namespace morvane::app
